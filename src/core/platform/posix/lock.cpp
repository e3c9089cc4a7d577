/*
 * Takes an exclusive lock on a whole file without waiting for it. try_acquire opens the file
 * read-write, creating it with mode 0644 and close-on-exec if it is absent, and then locks that
 * descriptor with flock; on success the open handle moves into the returned FileLock.
 */
#include "core/platform/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "core/platform/posix/native.hpp"

namespace brimvale::platform {

namespace posix {

Result<void> lock_whole_file(int fd, const std::filesystem::path& path) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return {};
    }
    // EWOULDBLOCK means another holder has the lock, so it becomes Reason::in_use rather than a
    // general failure, and callers can tell a busy lock from a failed call.
    if (errno == EWOULDBLOCK) {
        return Error{Reason::in_use, "lock", path, last_code(), {}};
    }
    return failure("lock", path);
}

} // namespace posix

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    Handle handle(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!handle.is_open()) {
        return posix::failure("open", path);
    }
    if (auto locked = posix::lock_whole_file(posix::raw(handle), path); !locked) {
        return std::move(locked).error();
    }
    return FileLock(std::move(handle));
}

} // namespace brimvale::platform
