#include "core/platform/desktop.hpp"

#include "core/platform/text.hpp"
#include "core/platform/windows/native.hpp"

namespace brimvale::platform {

Result<void> open_in_file_manager(const std::filesystem::path& dir) {
    // "explorer" is found through the system's program search, with the folder as its only
    // argument.
    std::wstring command_line =
        L"explorer " +
        windows::widen(windows::quote_argument(path_to_utf8(windows::process_path(dir))));
    auto started = windows::start_process(nullptr, std::move(command_line), nullptr,
                                          windows::own_streams(), dir);
    if (!started) {
        return std::move(started).error();
    }
    return {};
}

} // namespace brimvale::platform
