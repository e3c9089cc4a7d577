/*
 * Identifies folders and file systems from stat results. directory_id pairs the device and inode
 * numbers, which together tell one file from any other on the system. file_system_id gives the
 * device number alone, so two paths with equal values lie on one file system.
 */
#include "core/platform/volume.hpp"

#include <sys/stat.h>

#include "core/platform/posix/native.hpp"

namespace brimvale::platform {

Result<FileId> directory_id(const std::filesystem::path& path, bool follow_links) {
    struct stat info {};
    // When links are not followed, a symbolic link to a folder fails the S_ISDIR check and is
    // reported as ENOTDIR.
    const int result = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (result != 0) {
        return posix::failure("stat", path);
    }
    if (!S_ISDIR(info.st_mode)) {
        return error_of("stat", path, posix::code_of(ENOTDIR));
    }
    return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

Result<std::uint64_t> file_system_id(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return posix::failure("stat", path);
    }
    return static_cast<std::uint64_t>(info.st_dev);
}

} // namespace brimvale::platform
