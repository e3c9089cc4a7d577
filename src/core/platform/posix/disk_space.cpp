#include "core/platform/disk_space.hpp"

#include <sys/statvfs.h>

namespace brimvale::platform {

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path at = std::filesystem::absolute(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    // Up from the folder to the root: the first one the system answers for holds the folder, or
    // will once it is made.
    for (;;) {
        struct statvfs info {};
        if (::statvfs(at.c_str(), &info) == 0) {
            return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        }
        if (at == at.parent_path()) {
            return std::nullopt;
        }
        at = at.parent_path();
    }
}

} // namespace brimvale::platform
