/*
 * Implements the file operations for POSIX systems. File methods work on the descriptor held in
 * `handle_`: opening, reading with retries on EINTR, writing, access hints, sizing, syncing and
 * adding execute bits. Free functions cover whole-file reads and writes, replacing the running
 * executable, creating private folders and syncing by path. Each failing system call becomes a
 * Result error through `failure`, called right after that call, so nothing in between can change
 * errno.
 */
#include "core/platform/files.hpp"

#include <array>
#include <fcntl.h>
#include <limits>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/common/internal.hpp"
#include "core/platform/posix/native.hpp"

namespace brimvale::platform {

using posix::failure;
using posix::raw;

namespace {

// Each read bit gains its execute bit: r-- becomes r-x for owner, group and others alike.
mode_t with_execute_bits(mode_t mode) {
    // Example: a regular file at 0644 (rw-r--r--) has read bits 0444; shifted right by two they
    // give 0111, so the result is 0755. A file at 0600 gets only 0100, giving 0700.
    const mode_t read_bits = mode & (S_IRUSR | S_IRGRP | S_IROTH);
    return (mode & 07777) | (read_bits >> 2);
}

} // namespace

namespace internal {

// rename(2) replaces an existing `to` in one step when both paths are on the same file system. The
// error names the destination.
Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return failure("rename", to);
    }
    return {};
}

// Used only for cleanup after an earlier failure, so its own result is ignored and cannot hide
// that first error.
void remove_quietly(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

} // namespace internal

// Follows links and accepts any kind of file. Callers that need a regular file use open_regular.
Result<File> File::open_for_reading(const std::filesystem::path& path) {
    File file(Handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    if (!file.is_open()) {
        return failure("open", path);
    }
    file.advise(Access::sequential);
    return file;
}

Result<File> File::open_for_writing(const std::filesystem::path& path, Existing existing) {
    // Append keeps the existing content and writes at its end; any other value empties the file on
    // open. A new file gets 0644, less the umask.
    const int mode_flag = existing == Existing::append ? O_APPEND : O_TRUNC;
    File file(Handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode_flag, 0644)));
    if (!file.is_open()) {
        return failure("open", path);
    }
    return file;
}

// O_EXCL with O_NOFOLLOW fails on any existing name, a link included, so the file is always newly
// made and readable only by its owner.
Result<File> File::create_private(const std::filesystem::path& path) {
    File file(
        Handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)));
    if (!file.is_open()) {
        return failure("create", path);
    }
    return file;
}

Result<File> File::open_regular(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; once the file is known to be
    // regular, its reads block as usual again.
    File file(Handle(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
    if (!file.is_open()) {
        return failure("open", path);
    }
    struct stat info {};
    if (::fstat(raw(file.handle_), &info) != 0) {
        return failure("stat", path);
    }
    if (!S_ISREG(info.st_mode)) {
        return internal::error_as(Reason::not_regular, "open", path, internal::not_regular_code());
    }
    // A failed F_GETFL must not be masked and written back as flags.
    const int flags = ::fcntl(raw(file.handle_), F_GETFL);
    if (flags < 0 || ::fcntl(raw(file.handle_), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failure("open", path);
    }
    return file;
}

// One read call: it can return fewer than `size` bytes, and 0 means end of file.
Result<std::size_t> File::read(void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(raw(handle_), data, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return failure("read");
        }
    }
}

Result<std::size_t> File::read_at(std::uint64_t offset, void* data, std::size_t size) {
    // off_t is signed, so a larger offset would turn negative in the cast. Returning 0 bytes makes
    // it read like end of file.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::size_t{0}; // past any end a file can have
    }
    for (;;) {
        const ssize_t n = ::pread(raw(handle_), data, size, static_cast<off_t>(offset));
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return failure("read");
        }
    }
}

Result<void> File::write_all(const void* data, std::size_t size) {
    return posix::write_all_to(raw(handle_), data, size);
}

// Offset 0 with length 0 covers the whole file. The advice is only a hint, so its result is
// ignored.
void File::advise(Access access) noexcept {
    const int advice = access == Access::sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM;
    ::posix_fadvise(raw(handle_), 0, 0, advice);
}

Result<std::uint64_t> File::size() const {
    struct stat info {};
    if (::fstat(raw(handle_), &info) != 0) {
        return failure("stat");
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// Starts writing dirty pages without waiting and without the metadata. Durability still needs
// sync().
void File::start_writeback() noexcept {
    ::sync_file_range(raw(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<void> File::sync() {
    if (::fsync(raw(handle_)) != 0) {
        return failure("sync");
    }
    return {};
}

Result<void> File::make_executable() {
    struct stat info {};
    if (::fstat(raw(handle_), &info) != 0) {
        return failure("stat");
    }
    if (::fchmod(raw(handle_), with_execute_bits(info.st_mode)) != 0) {
        return failure("chmod");
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size) {
    const Handle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (raw(fd) < 0) {
        return failure("open", path);
    }
    const auto too_large = [&] {
        return error_of("read", path, std::make_error_code(std::errc::file_too_large));
    };
    // A file that says it is too long is refused before anything is read; one that grows while
    // it is read is refused as soon as it passes the limit.
    struct stat status {};
    // A stat failure or a non-regular file, such as a pipe, skips this check. The loop's limit
    // still applies.
    if (::fstat(raw(fd), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > max_size) {
        return too_large();
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(raw(fd), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return failure("read", path); // a directory, a read error
        }
        if (got == 0) {
            return bytes;
        }
        // bytes.size() never exceeds max_size, because each append is checked first, so the
        // subtraction cannot wrap. Example: with max_size 100 and 90 bytes held, a read of 20
        // exceeds the remaining 10 and is refused.
        if (static_cast<std::uint64_t>(got) > max_size - bytes.size()) {
            return too_large();
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, bool durable) {
    Handle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (raw(fd) < 0) {
        return failure("open", path);
    }
    // The errors from write_all_to and close carry no path, so this lambda attaches `path` to
    // them.
    const auto named = [&](Result<void> result) {
        if (!result) {
            Error error = std::move(result).error();
            error.path = path;
            return Result<void>(std::move(error));
        }
        return result;
    };
    if (auto written = posix::write_all_to(raw(fd), bytes.data(), bytes.size()); !written) {
        return named(std::move(written));
    }
    if (durable && ::fsync(raw(fd)) != 0) {
        return failure("sync", path);
    }
    // close can report a write error that was delayed, so its result is returned rather than
    // dropped.
    return named(fd.close());
}

Result<void> replace_running_executable(const std::filesystem::path& staged,
                                        const std::filesystem::path& executable,
                                        const std::filesystem::path& temporary) {
    // The kernel keeps the running image until the process ends, so a rename over the path is
    // enough.
    std::error_code ec;
    // Copying leaves `staged` in place. Each following step runs only if every step before it
    // succeeded.
    std::filesystem::copy_file(staged, temporary, std::filesystem::copy_options::overwrite_existing,
                               ec);
    Result<void> result;
    if (ec) {
        result = error_of("copy", temporary, ec);
    }
    if (result) {
        result = make_executable(temporary);
    }
    if (result) {
        result = sync_file(temporary);
    }
    if (result) {
        result = internal::rename_replacing(temporary, executable);
    }
    // On any failure the partial copy is removed, and `executable` is left as it was.
    if (!result) {
        internal::remove_quietly(temporary);
    }
    return result;
}

Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent,
                                                 std::string_view prefix) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // After 100 names that already exist, the loop gives up with file_exists.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 16> random{};
        std::size_t got = 0;
        while (got < random.size()) {
            const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return failure("random", parent);
            }
            got += static_cast<std::size_t>(n);
        }
        std::string name(prefix);
        for (const unsigned char byte : random) {
            // sizeof alphabet - 1 leaves out the terminating NUL, which leaves 36 characters. For
            // example, byte 40 gives 40 % 36 = 4, which is 'e'. The 16 bytes add 16 characters
            // after the prefix.
            name.push_back(alphabet[byte % (sizeof alphabet - 1)]);
        }
        std::filesystem::path path = parent / name;
        // mkdir refuses any existing name, a dangling link included, and the mode holds from
        // the folder's first moment (the umask only takes bits away).
        if (::mkdir(path.c_str(), 0700) == 0) {
            return path;
        }
        if (errno != EEXIST) {
            // Any error other than an existing name is final, so no further names are tried.
            return failure("create", parent);
        }
    }
    return error_of("create", parent, std::make_error_code(std::errc::file_exists));
}

// The file is opened read-only because fsync needs only a descriptor, not write access.
Result<void> sync_file(const std::filesystem::path& path) {
    Handle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (raw(fd) < 0) {
        return failure("open", path);
    }
    if (::fsync(raw(fd)) != 0) {
        return failure("sync", path);
    }
    return fd.close();
}

// fsync on a directory makes its entries durable, such as new names and renames into it.
Result<void> sync_directory(const std::filesystem::path& dir) {
    Handle fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (raw(fd) < 0) {
        return failure("open", dir);
    }
    if (::fsync(raw(fd)) != 0) {
        return failure("sync", dir);
    }
    return fd.close();
}

Result<void> make_executable(const std::filesystem::path& path) {
    struct stat info {};
    // stat and chmod follow links, so the bits are added to the target, not to the link.
    if (::stat(path.c_str(), &info) != 0) {
        return failure("stat", path);
    }
    if (::chmod(path.c_str(), with_execute_bits(info.st_mode)) != 0) {
        return failure("chmod", path);
    }
    return {};
}

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return failure("stat", path);
    }
    // tv_sec is the floor of the time, so a time before the epoch is negative here; such times
    // count as 0, like every other modification time the launcher records.
    const std::int64_t seconds = info.st_mtim.tv_sec;
    return FileMetadata{static_cast<std::uint64_t>(info.st_size), seconds < 0 ? 0 : seconds};
}

} // namespace brimvale::platform
