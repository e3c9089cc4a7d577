#include "core/platform/paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "core/platform/posix/native.hpp"

namespace brimvale::platform {

Result<std::filesystem::path> local_app_data_dir() {
    // The XDG base directory rules: $XDG_DATA_HOME when it is an absolute path, else
    // ~/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = ::getpwuid(::getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
        return error_of("home directory", {}, posix::code_of(ENOENT));
    }
    return std::filesystem::path(home) / ".local" / "share";
}

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return error_of("current exe", "/proc/self/exe", ec);
    }
    // Once a self-update has renamed a new build over the file, the kernel reports the running
    // image as "<path> (deleted)"; the path itself now holds the new build.
    constexpr std::string_view replaced = " (deleted)";
    const std::string text = path.native();
    if (text.ends_with(replaced)) {
        path = text.substr(0, text.size() - replaced.size());
    }
    return path;
}

std::string program_file_name(std::string_view stem) {
    return std::string(stem);
}

bool names_follow_windows_rules() noexcept {
    return false;
}

bool fits_name_limit(const std::filesystem::path& name) {
    // NAME_MAX of the file systems Linux installs to (ext4, XFS, Btrfs, tmpfs): 255 bytes, which
    // a name of many-byte UTF-8 characters reaches with fewer characters.
    constexpr std::size_t name_max = 255;
    return name.native().size() <= name_max;
}

} // namespace brimvale::platform
