#include "core/platform/desktop.hpp"

#include "core/platform/text.hpp"
#include "core/platform/windows/native.hpp"

#include <shellapi.h>

#include <string>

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

Result<void> open_in_browser(const std::string& url) {
    // The shell's handler for the address's scheme, with the address as data: no command line is
    // made of it.
    const std::wstring address = windows::widen(url);
    const auto status = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values of 32 and below are the shell's error codes.
    if (status > 32) {
        return {};
    }
    return Error{Reason::other,
                 "open browser",
                 {},
                 {},
                 "the default browser could not be started (code " + std::to_string(status) + ")"};
}

} // namespace brimvale::platform
