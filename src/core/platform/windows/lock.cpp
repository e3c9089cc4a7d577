/*
 * Opens or creates a file by path and locks its whole byte range exclusively without waiting.
 * FileLock::try_acquire opens the file, lock_whole_file locks it, and the returned FileLock keeps
 * the open handle.
 */
#include "core/platform/lock.hpp"

#include "core/platform/windows/native.hpp"

namespace brimvale::platform {

namespace windows {

Result<void> lock_whole_file(HANDLE file, const std::filesystem::path& path) {
    OVERLAPPED at{};
    // Offset zero with MAXDWORD for both the low and high lengths covers every byte a file can
    // have, so the lock spans the whole file whatever its size.
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &at) != 0) {
        return {};
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        return Error{Reason::in_use, "lock", path, code_of(error), {}};
    }
    return error_of("lock", path, code_of(error));
}

} // namespace windows

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    Handle file =
        windows::owned(windows::open_path(windows::long_path(path), GENERIC_READ | GENERIC_WRITE,
                                          windows::share_all, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    if (!file.is_open()) {
        return windows::failure("open", path);
    }
    if (auto locked = windows::lock_whole_file(windows::raw(file), path); !locked) {
        return std::move(locked).error();
    }
    return FileLock(std::move(file));
}

} // namespace brimvale::platform
