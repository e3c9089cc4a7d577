#include "core/platform/disk_space.hpp"

#include "core/platform/windows/native.hpp"

namespace brimvale::platform {

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path at = std::filesystem::absolute(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    // Up from the folder to the root of its drive: the first one the system answers for holds
    // the folder, or will once it is made.
    for (;;) {
        std::wstring dir = windows::long_path(at);
        if (!dir.ends_with(L'\\')) {
            dir.push_back(L'\\');
        }
        ULARGE_INTEGER available{};
        if (::GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr) != 0) {
            return static_cast<std::uint64_t>(available.QuadPart);
        }
        if (at == at.parent_path()) {
            return std::nullopt;
        }
        at = at.parent_path();
    }
}

} // namespace brimvale::platform
