/*
 * Implements the platform layer on Linux with POSIX and Linux system calls. It covers descriptors
 * owned by Handle, whole-file reads and writes, replacement through a temporary renamed over the
 * target, detached and captured child processes, file locks, console queries and an interrupt
 * flag. Dir operations split a relative path into plain names and open the entry's parent folder
 * with open_below: openat2 confined beneath the root where the kernel allows it, else a walk that
 * opens one component at a time with O_NOFOLLOW. They then act on the last name with the *at
 * calls, so no link below the root is followed. Errors are generic-category std::error_code values
 * taken from errno, or BeneathError values naming the entry relative to the Dir.
 */
#include "core/platform/platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace brimvale::platform {

namespace {

// Must be called straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The descriptor a handle holds.
int raw(const Handle& handle) {
    // Descriptors fit in an int, so narrowing the stored intptr_t gives back the value the system
    // returned.
    return static_cast<int>(handle.native());
}

// The one loop that writes a whole buffer, resuming after interruptions and partial writes.
std::error_code write_all_to(int fd, const void* data, std::size_t size) {
    // Each write may take fewer bytes than asked; the pointer and count advance by what was taken
    // until nothing is left. For example, 10 bytes written of 25 leaves 15 for the next call.
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

} // namespace

// Closes the descriptor already held before taking the other's, so nothing leaks, and
// self-assignment leaves the handle untouched.
Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        static_cast<void>(close());
        native_ = other.release();
    }
    return *this;
}

Handle::~Handle() {
    static_cast<void>(close());
}

// release() marks the handle invalid before the close, so a second close or the destructor never
// reaches the same descriptor number, which may by then belong to another open file.
std::error_code Handle::close() noexcept {
    const std::intptr_t native = release();
    if (native == invalid) {
        return {};
    }
    // On Linux the descriptor is released even when close reports EINTR; it must not be closed
    // again.
    return ::close(static_cast<int>(native)) == 0 || errno == EINTR ? std::error_code()
                                                                    : last_error();
}

// Linux paths are byte strings, so UTF-8 text becomes the native path unchanged.
std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.native();
}

// The generic category's message is the C library's text for the errno value.
std::string error_message(const std::error_code& ec) {
    return ec.message();
}

std::optional<std::filesystem::path> local_app_data_dir() {
    // The XDG base directory rules: $XDG_DATA_HOME when it is an absolute path, else
    // ~/.local/share.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    // When HOME is unset or not absolute, the user's password entry supplies the home folder. When
    // that is also missing or relative, no folder is given.
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = ::getpwuid(::getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".local" / "share";
}

// Every failure (open, a read error, too long a content) gives nothing, with no reason attached.
// With the default max_size only read errors stop it.
std::optional<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size) {
    Handle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (raw(fd) < 0) {
        return std::nullopt;
    }
    // A file that says it is too long is refused before anything is read; one that grows while
    // it is read is refused as soon as it passes the limit.
    struct stat status {};
    if (::fstat(raw(fd), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > max_size) {
        return std::nullopt;
    }
    std::string bytes;
    // Reads in 64 KiB chunks from a stack buffer, so a file that grows while being read is caught
    // chunk by chunk.
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(raw(fd), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt; // a directory, a read error
        }
        if (got == 0) {
            return bytes;
        }
        // Compares against the room left, so the sum can never overflow. With max_size 100 and 90
        // bytes held, a chunk of 20 exceeds the 10 left and the file is refused.
        if (static_cast<std::uint64_t>(got) > max_size - bytes.size()) {
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// Created with mode 0644 before the umask. The data goes through the shared write loop, and close
// can still report an error surfaced only then.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes,
                           bool durable) {
    Handle fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (raw(fd) < 0) {
        return last_error();
    }
    if (const std::error_code ec = write_all_to(raw(fd), bytes.data(), bytes.size())) {
        return ec;
    }
    // fsync runs before close, so with `durable` the data reaches storage before the call returns.
    if (durable && ::fsync(raw(fd)) != 0) {
        return last_error();
    }
    return fd.close();
}

std::filesystem::path replacement_temporary(const std::filesystem::path& target) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    return temporary;
}

// The temporary is written and synced first, then renamed in one step. Step tells the caller
// whether writing or renaming failed, and which path to name.
ReplaceError replace_file(const std::filesystem::path& target, std::string_view bytes) {
    const std::filesystem::path temporary = replacement_temporary(target);
    if (const std::error_code ec = write_file(temporary, bytes, true)) {
        return {ReplaceError::Step::write, ec};
    }
    // The temporary sits in the target's folder, so rename stays on one file system and swaps the
    // name at once. A reader sees the old file or the new one.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return {ReplaceError::Step::rename, last_error()};
    }
    return {};
}

// Each step runs only while no error has occurred. copy_file overwrites, so a temporary left by an
// earlier failed attempt does not block this one.
std::error_code replace_running_executable(const std::filesystem::path& staged,
                                           const std::filesystem::path& executable,
                                           const std::filesystem::path& temporary) {
    // The kernel keeps the running image until the process ends, so a rename over the path is
    // enough.
    std::error_code ec;
    std::filesystem::copy_file(staged, temporary, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (!ec) {
        ec = make_executable(temporary);
    }
    if (!ec) {
        ec = sync_file(temporary);
    }
    if (!ec && ::rename(temporary.c_str(), executable.c_str()) != 0) {
        ec = last_error();
    }
    // On any failure the temporary goes, so a half-copied or non-executable file is never left
    // beside the program.
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
    return ec;
}

// The file is opened read-only only to reach its data with fsync; the close result is returned
// too.
std::error_code sync_file(const std::filesystem::path& path) {
    Handle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (raw(fd) < 0) {
        return last_error();
    }
    if (::fsync(raw(fd)) != 0) {
        return last_error();
    }
    return fd.close();
}

// stat follows links, so the size and time are those of the file a link points to.
std::optional<FileMetadata> file_metadata(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // tv_sec is the floor of the time, so a time before the epoch is negative here; such times
    // count as 0, like every other modification time the launcher records.
    const std::int64_t seconds = info.st_mtim.tv_sec;
    // A file stamped five seconds before the epoch has tv_sec -5 and is recorded as 0.
    return FileMetadata{static_cast<std::uint64_t>(info.st_size), seconds < 0 ? 0 : seconds};
}

// The stem is returned unchanged as the file name.
std::string program_file_name(std::string_view stem) {
    return std::string(stem);
}

// Starts `program` in `working_dir` as a process of its own session that nobody here waits for,
// and gives its process id. A failed pipe or fork, or a failed chdir or exec in the new process,
// is thrown as std::system_error.
unsigned long start_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::filesystem::path& working_dir) {
    // Everything the children need is prepared before fork: after it only async-signal-safe calls.
    std::vector<char*> argv;
    // execv takes non-const pointers but does not change the strings, so pointing into the
    // caller's strings is enough.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // The folder is converted before fork because the child may only make async-signal-safe calls.
    const std::string dir = working_dir.string();

    // The report pipe is close-on-exec: a successful exec closes the new process's write end, so
    // the parent sees the end of the pipe and knows the start succeeded.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        throw std::system_error(last_error(), "pipe");
    }
    // Two forks: the intermediate child exits at once and is reaped here, so the new process is
    // adopted by init and never lingers as a zombie of the launcher.
    const pid_t child = ::fork();
    if (child < 0) {
        const auto ec = last_error();
        ::close(report[0]);
        ::close(report[1]);
        throw std::system_error(ec, "fork");
    }
    if (child == 0) {
        ::close(report[0]);
        // The grandchild becomes the new program. The intermediate child exits 1 when this fork
        // fails, and then no process id ever reaches the pipe.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setsid();
            // One writer only: the new process reports its own id and then, should the start
            // fail, the reason, so the two can never arrive in the wrong order.
            const pid_t self = ::getpid();
            // The id is written before any step that can fail, so the parent always reads it first
            // and only then, on failure, the errno.
            [[maybe_unused]] const auto reported = ::write(report[1], &self, sizeof self);
            int error = 0;
            // A failed chdir skips exec; its errno is reported the same way as an exec failure.
            if (::chdir(dir.c_str()) != 0) {
                error = errno;
            } else {
                ::execv(argv[0], argv.data());
                error = errno;
            }
            // The descriptor closes on a successful exec; reaching here means the start failed.
            [[maybe_unused]] const auto ignored = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::close(report[1]);
    // Reaps the intermediate child, retrying after signals. Once it has exited, only the
    // grandchild can still hold the pipe's write end.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Reads exactly `size` bytes or reports false at the end of the pipe or on an error, resuming
    // after EINTR and short reads.
    const auto read_all = [&](void* into, std::size_t size) {
        auto* bytes = static_cast<char*>(into);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(report[0], bytes + got, size - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        return got == size;
    };
    pid_t pid = -1;
    int error = 0;
    // With no id in the pipe, the grandchild was never made, and the failure is reported as EAGAIN
    // from fork.
    const bool have_pid = read_all(&pid, sizeof pid);
    // After a successful exec the second read meets the end of the pipe, so start_failed stays
    // false.
    const bool start_failed = have_pid && read_all(&error, sizeof error);
    ::close(report[0]);
    if (!have_pid || pid < 0) {
        throw std::system_error(std::error_code(EAGAIN, std::generic_category()), "fork");
    }
    if (start_failed) {
        throw std::system_error(std::error_code(error, std::generic_category()), "exec");
    }
    return static_cast<unsigned long>(pid);
}

namespace {

// Reads everything `fd` still holds into `into`; false once it reaches the end.
bool drain(int fd, std::string& into) {
    // Takes one read of up to 64 KiB per call; poll decides when to call again.
    char buffer[64 * 1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
        // An interrupted or not-yet-ready read keeps the stream open; any other error closes it
        // for the loop.
        return errno == EINTR || errno == EAGAIN;
    }
    into.append(buffer, static_cast<std::size_t>(got));
    // A read of 0 bytes is the end of the stream and ends draining it.
    return got > 0;
}

} // namespace

// Runs `argv[0]` with the given arguments, waits for it, and collects its output and error
// streams. A failure to start is thrown as std::system_error under "exec".
CapturedRun run_captured(const std::vector<std::string>& argv) {
    // execv needs a program path in argv[0], so an empty list is refused before anything is
    // created.
    if (argv.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "exec");
    }
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    // Starting at -1 lets the cleanup loop close exactly the descriptors that pipe2 did create,
    // whichever call failed.
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        const auto ec = last_error();
        for (const int fd : {out[0], out[1], err[0], err[1], report[0], report[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::system_error(ec, "pipe");
    }
    // From here the descriptors are owned by Handles, so a throw from fork or waitpid closes all
    // six.
    Handle out_read(out[0]);
    Handle err_read(err[0]);
    Handle report_read(report[0]);
    Handle out_write(out[1]);
    Handle err_write(err[1]);
    Handle report_write(report[1]);

    const pid_t child = ::fork();
    if (child < 0) {
        throw std::system_error(last_error(), "fork");
    }
    // The child only calls async-signal-safe functions and leaves by _exit, so its Handle copies
    // are never destroyed there.
    if (child == 0) {
        // dup2 clears close-on-exec on the copies, which the program inherits as its streams.
        if (::dup2(out[1], STDOUT_FILENO) >= 0 && ::dup2(err[1], STDERR_FILENO) >= 0) {
            ::execv(args[0], args.data());
        }
        // errno comes from whichever of dup2 or execv failed; the exit status 127 is never seen,
        // because the parent throws on the report.
        const int error = errno;
        [[maybe_unused]] const auto reported = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    // The parent must drop its write ends: otherwise the pipes never reach their end, and both the
    // report read and the poll loop would wait forever.
    static_cast<void>(out_write.close());
    static_cast<void>(err_write.close());
    static_cast<void>(report_write.close());

    CapturedRun run;
    int start_error = 0;
    bool start_reported = false;
    {
        ssize_t got = 0;
        do {
            // Blocks until exec closes the report pipe (0 bytes, success) or the child writes its
            // errno (a full int, failure).
            got = ::read(raw(report_read), &start_error, sizeof start_error);
        } while (got < 0 && errno == EINTR);
        start_reported = got == static_cast<ssize_t>(sizeof start_error);
    }
    bool out_open = true;
    bool err_open = true;
    // Streams are read as data arrives on either, so a child filling one pipe while the other is
    // still being read cannot stall.
    while (!start_reported && (out_open || err_open)) {
        // An fd of -1 is ignored by poll, which keeps one array shape once a stream has closed.
        pollfd fds[2] = {{out_open ? raw(out_read) : -1, POLLIN, 0},
                         {err_open ? raw(err_read) : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // the child is still waited for below
        }
        if (out_open && fds[0].revents != 0) {
            out_open = drain(raw(out_read), run.standard_output);
        }
        if (err_open && fds[1].revents != 0) {
            err_open = drain(raw(err_read), run.standard_error);
        }
    }
    // The child is reaped before any start error is thrown, so a failed start leaves no zombie.
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        throw std::system_error(last_error(), "waitpid");
    }
    if (start_reported) {
        throw std::system_error(std::error_code(start_error, std::generic_category()), "exec");
    }
    // A killed child reports its signal and an exit code of 0; a normal exit reports its status
    // with signaled false.
    run.signaled = WIFSIGNALED(status);
    run.signal = run.signaled ? WTERMSIG(status) : 0;
    run.exit_code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 0;
    return run;
}

// Reads the /proc link to the running image and throws std::system_error when it cannot be read.
std::filesystem::path current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw std::system_error(ec, "current exe");
    }
    // Once a self-update has renamed a new build over the file, the kernel reports the running
    // image as "<path> (deleted)"; the path itself now holds the new build.
    constexpr std::string_view replaced = " (deleted)";
    const std::string text = path.native();
    // For example "/srv/game/brimvale-launcher (deleted)" becomes "/srv/game/brimvale-launcher",
    // the path that now holds the new build.
    if (text.ends_with(replaced)) {
        path = text.substr(0, text.size() - replaced.size());
    }
    return path;
}

// Mode 0644 has read bits 0444. Shifted right by two they become 0111, so the file ends as 0755,
// while a mode of 0600 becomes 0700.
std::error_code make_executable(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return last_error();
    }
    // Each read bit gains its execute bit: r-- becomes r-x for owner, group and others alike.
    const mode_t read_bits = info.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    const mode_t mode = (info.st_mode & 07777) | (read_bits >> 2);
    return ::chmod(path.c_str(), mode) == 0 ? std::error_code() : last_error();
}

// Opens or creates the lock file and tries a non-blocking exclusive flock. A failed open returns
// an unlocked lock with held_elsewhere false, and only EWOULDBLOCK counts as held by another.
FileLock FileLock::try_acquire(const std::filesystem::path& path, bool& held_elsewhere) {
    held_elsewhere = false;
    FileLock lock;
    lock.handle_ = Handle(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.handle_.is_open()) {
        return lock;
    }
    if (::flock(raw(lock.handle_), LOCK_EX | LOCK_NB) != 0) {
        held_elsewhere = errno == EWOULDBLOCK;
        // The handle is closed when the lock was not taken, so the returned lock is open only
        // while it is held.
        static_cast<void>(lock.handle_.close());
    }
    return lock;
}

namespace {

// O_NOFOLLOW with O_DIRECTORY makes an open fail on a link or a non-directory instead of following
// or accepting it.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Same rule as file_metadata: negative seconds before the epoch become 0.
std::int64_t mtime_of(const struct stat& info) {
    const std::int64_t seconds = info.st_mtim.tv_sec;
    return seconds < 0 ? 0 : seconds;
}

// Given lstat-style information, so a link reports symlink instead of its target's type.
EntryType type_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return EntryType::regular;
    }
    if (S_ISDIR(mode)) {
        return EntryType::directory;
    }
    if (S_ISLNK(mode)) {
        return EntryType::symlink;
    }
    return EntryType::other;
}

// The plain names of a relative path. A component that could step out of the directory ("..",
// or a root) makes the path invalid.
bool split(const std::filesystem::path& rel, std::vector<std::string>& out) {
    // Iterating a path yields its components. An empty one comes from a trailing slash, and it and
    // "." name the current folder, so both are dropped.
    for (const auto& part : rel) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") {
            continue;
        }
        // An absolute path's root component contains a slash, so "/etc/x" is refused like "..".
        if (name == ".." || name.find('/') != std::string::npos) {
            return false;
        }
        out.push_back(name);
    }
    return true;
}

// Rebuilds the path from the first `count` names, used to say which component an error concerns:
// count 2 of a, b, c gives "a/b".
std::filesystem::path joined(const std::vector<std::string>& names, std::size_t count) {
    std::filesystem::path out;
    for (std::size_t i = 0; i < count; ++i) {
        out /= names[i];
    }
    return out;
}

// Errors found on the way name the path up to the failing component, relative to the Dir.
BeneathError system_error_at(int code, std::filesystem::path at) {
    return {BeneathError::Reason::system, {code, std::generic_category()}, std::move(at)};
}

// ELOOP goes with the symlink reason, the errno a no-follow open gives on a link.
BeneathError symlink_at(std::filesystem::path at) {
    return {BeneathError::Reason::symlink, {ELOOP, std::generic_category()}, std::move(at)};
}

// Explains why `name` in `dir` could not be opened as a directory: a link is named as such.
BeneathError explain(int dir, const std::string& name, int code, std::filesystem::path at) {
    // Looks at the entry without following it; a link becomes a symlink error whatever the open's
    // errno was, and otherwise the original errno is kept.
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return symlink_at(std::move(at));
    }
    return system_error_at(code, std::move(at));
}

// Process-wide memory that openat2 is unavailable, so later calls skip straight to the walk.
// Relaxed order suffices: a stale read only costs one more failed attempt.
std::atomic<bool> openat2_missing{false};

// Opens the directory reached through the first `count` names below `root`, following no link;
// with `create`, missing directories are made on the way.
int open_below(int root, const std::vector<std::string>& names, std::size_t count, bool create,
               BeneathError& error) {
    // Returns a new descriptor the caller owns, or -1 with `error` set; `error` names the
    // component that failed.
    if (count == 0) {
        // With no names the root is reopened through ".", so the caller gets a descriptor of its
        // own to close.
        const int fd = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            error = system_error_at(errno, {});
        }
        return fd;
    }
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        // The kernel refuses any escape beneath `root`, any symbolic link and any /proc magic link
        // in the whole path in one call.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const std::string path = joined(names, count).native();
        const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return static_cast<int>(fd);
        }
        // ENOSYS or EPERM marks the call unavailable for good; other failures fall through to the
        // walk, which finds and names the entry at fault.
        if (errno == ENOSYS || errno == EPERM) {
            openat2_missing.store(true, std::memory_order_relaxed);
        }
        // Otherwise the walk below finds the entry concerned, or creates what is missing.
    }
    // The walk starts from a copy of the root, so the loop can replace `current` without closing
    // the caller's descriptor.
    Handle current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (raw(current) < 0) {
        error = system_error_at(errno, {});
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = names[i];
        int next = ::openat(raw(current), name.c_str(), directory_flags);
        // Only a missing component is created, with mode 0755 before the umask; an existing link
        // or file still fails the open below and is reported.
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is tolerated: another process may have made the folder between the open and
            // the mkdir.
            if (::mkdirat(raw(current), name.c_str(), 0755) != 0 && errno != EEXIST) {
                error = system_error_at(errno, joined(names, i + 1));
                return -1;
            }
            // Reopened with O_NOFOLLOW, so a link planted in that gap is refused rather than
            // entered.
            next = ::openat(raw(current), name.c_str(), directory_flags);
        }
        if (next < 0) {
            error = explain(raw(current), name, errno, joined(names, i + 1));
            return -1;
        }
        // Assigning closes the folder just left, so at most two descriptors are open at once
        // during the walk.
        current = Handle(next);
    }
    // Ownership passes to the caller, which wraps the value in a Handle of its own.
    return current.release();
}

// The directory holding the entry `rel` names, opened, and the entry's own name.
struct Leaf {
    // Starts closed; open_leaf fills it with the folder that holds the entry.
    Handle parent{-1};
    std::string name;
    std::filesystem::path rel;
};

// Splits `rel`, opens every folder but the last name, and keeps that last name for an *at call.
// For "a/b/c.txt" the parent is "a/b" and the name "c.txt".
bool open_leaf(int root, const std::filesystem::path& rel, bool create_parents, Leaf& leaf,
               BeneathError& error) {
    std::vector<std::string> names;
    // A path with no plain names names the root itself, which has no parent here, so it is refused
    // with EINVAL like "..".
    if (!split(rel, names) || names.empty()) {
        error = system_error_at(EINVAL, rel);
        return false;
    }
    // The normalised path (dots and trailing slash removed) is what later errors name.
    leaf.rel = joined(names, names.size());
    leaf.name = names.back();
    leaf.parent = Handle(open_below(root, names, names.size() - 1, create_parents, error));
    return raw(leaf.parent) >= 0;
}

// Returns the entries' names without "." and ".."; `failure` holds the errno of a failed open or
// read, and the names read before it are still returned.
std::vector<std::string> names_in(int dir, int& failure) {
    std::vector<std::string> names;
    failure = 0;
    // fdopendir takes ownership of its descriptor and closedir closes it, so a copy opened through
    // "." keeps the caller's descriptor open.
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (stream == nullptr) {
        failure = errno;
        if (copy >= 0) {
            ::close(copy);
        }
        return names;
    }
    // readdir returns null both at the end and on an error, leaving errno alone at the end;
    // clearing errno first tells the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    failure = errno;
    ::closedir(stream);
    return names;
}

// Empties `dir` following no link; the first failure is returned, the rest is still tried.
BeneathError clear_directory(int dir, const std::filesystem::path& at) {
    // The first error is kept in `first` and the walk goes on, so as much as possible is removed
    // even when something fails.
    int failure = 0;
    BeneathError first;
    const auto note = [&first](BeneathError error) {
        if (!first) {
            first = std::move(error);
        }
    };
    // lstat-style information decides the path taken: a link to a folder is unlinked as a link,
    // never entered.
    for (const auto& name : names_in(dir, failure)) {
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            note(system_error_at(errno, at / name));
            continue;
        }
        // A folder is opened with O_NOFOLLOW and emptied depth first. It is then removed with
        // AT_REMOVEDIR, which only succeeds once it is empty.
        if (S_ISDIR(info.st_mode)) {
            const Handle child(::openat(dir, name.c_str(), directory_flags));
            if (raw(child) < 0) {
                note(explain(dir, name, errno, at / name));
                continue;
            }
            // When a subfolder could not be emptied, it is left in place and its first error is
            // kept.
            if (auto error = clear_directory(raw(child), at / name)) {
                note(std::move(error));
                continue;
            }
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
                note(system_error_at(errno, at / name));
            }
        } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
            note(system_error_at(errno, at / name));
        }
    }
    // A listing error is reported for the folder itself, after whatever its readable entries
    // allowed.
    if (failure != 0) {
        note(system_error_at(failure, at));
    }
    return first;
}

// Depth first: each subfolder is pruned before its own removal is tried, so a chain of empty
// folders goes in one call. No failure is reported.
void prune_directory(int dir) {
    int failure = 0;
    for (const auto& name : names_in(dir, failure)) {
        const Handle child(::openat(dir, name.c_str(), directory_flags));
        if (raw(child) < 0) {
            continue; // not a directory, or a link: neither is pruned
        }
        prune_directory(raw(child));
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR); // fails, as intended, unless empty
    }
}

} // namespace

// Follows links. Sequential advice is given only when the open succeeded.
File File::open_for_reading(const std::filesystem::path& path, std::error_code& ec) {
    File file(Handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    ec = file.is_open() ? std::error_code() : last_error();
    if (file.is_open()) {
        file.advise(Access::sequential);
    }
    return file;
}

File File::open_for_writing(const std::filesystem::path& path, Existing existing,
                            std::error_code& ec) {
    // Append makes every write land at the end of the file; otherwise the content is cut to
    // nothing at open.
    const int mode_flag = existing == Existing::append ? O_APPEND : O_TRUNC;
    File file(Handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode_flag, 0644)));
    ec = file.is_open() ? std::error_code() : last_error();
    return file;
}

// O_EXCL with O_NOFOLLOW fails on any existing entry, a dangling link included, so the file is
// always new. Mode 0600 applies from its creation.
File File::create_private(const std::filesystem::path& path, std::error_code& ec) {
    File file(
        Handle(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)));
    ec = file.is_open() ? std::error_code() : last_error();
    return file;
}

// Retries only after EINTR; `got` is 0 both at the end of the file and on an error.
std::error_code File::read(void* data, std::size_t size, std::size_t& got) {
    for (;;) {
        const ssize_t n = ::read(raw(handle_), data, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return {};
        }
        if (errno != EINTR) {
            got = 0;
            return last_error();
        }
    }
}

std::error_code File::read_at(std::uint64_t offset, void* data, std::size_t size,
                              std::size_t& got) {
    got = 0;
    // An offset beyond what off_t can hold lies past any end, so it reads nothing instead of
    // wrapping to a negative offset.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return {}; // past any end a file can have
    }
    for (;;) {
        const ssize_t n = ::pread(raw(handle_), data, size, static_cast<off_t>(offset));
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return {};
        }
        if (errno != EINTR) {
            return last_error();
        }
    }
}

std::error_code File::write_all(const void* data, std::size_t size) {
    return write_all_to(raw(handle_), data, size);
}

// Offset and length 0 apply the advice to the whole file. A failure is ignored: the call is only a
// hint.
void File::advise(Access access) noexcept {
    const int advice = access == Access::sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM;
    ::posix_fadvise(raw(handle_), 0, 0, advice);
}

// Offset and length 0 start writeback of the whole file without waiting. A failure is ignored.
void File::start_writeback() noexcept {
    ::sync_file_range(raw(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// `source_failed` tells the caller which side an error belongs to. It is true while reading and
// false while writing, so a full disk names this file and a read error names `source`.
std::error_code File::copy_from(const std::filesystem::path& source, bool& source_failed) {
    source_failed = true;
    std::error_code ec;
    File in = open_for_reading(source, ec);
    if (ec) {
        return ec;
    }
    // A plain read and write loop: each call's own errno reaches the caller unchanged, so a full
    // disk reads as ENOSPC, never as a generic I/O error.
    constexpr std::size_t buffer_size = 1024 * 1024;
    // A 1 MiB buffer on the heap keeps large copies to few calls without using the stack.
    const std::unique_ptr<char[]> buffer(new char[buffer_size]);
    for (;;) {
        std::size_t got = 0;
        source_failed = true;
        if (const auto error = in.read(buffer.get(), buffer_size, got)) {
            return error;
        }
        if (got == 0) {
            return {};
        }
        source_failed = false;
        if (const auto error = write_all(buffer.get(), got)) {
            return error;
        }
    }
}

// A failed fsync gives errno, which may report a write that failed earlier in the background.
std::error_code File::sync() {
    return ::fsync(raw(handle_)) == 0 ? std::error_code() : last_error();
}

// Same bit rule as make_executable above, applied through the open descriptor, so the check and
// the change reach one file.
std::error_code File::make_executable() {
    struct stat info {};
    if (::fstat(raw(handle_), &info) != 0) {
        return last_error();
    }
    const mode_t read_bits = info.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    const mode_t mode = (info.st_mode & 07777) | (read_bits >> 2);
    return ::fchmod(raw(handle_), mode) == 0 ? std::error_code() : last_error();
}

// Leaves the File closed even when the close reports an error.
std::error_code File::close() {
    return handle_.close();
}

namespace {

// The platform's own errors.
class PlatformCategory final : public std::error_category {
public:
    // Every value of this category reads as "not a regular file".
    const char* name() const noexcept override { return "brimvale.platform"; }
    std::string message(int) const override { return "not a regular file"; }
};

// A thin wrapper that turns an fstat failure into an error code.
std::error_code status_of(int fd, struct stat& info) {
    return ::fstat(fd, &info) == 0 ? std::error_code() : last_error();
}

} // namespace

// One function-local instance, so every code it returns compares equal to the others.
std::error_code not_regular_file_error() {
    static const PlatformCategory category;
    return {1, category};
}

namespace {

// The status of an open file that must be a regular file: any other type is an error.
std::error_code regular_status_of(int fd, struct stat& info) {
    // Any type other than a regular file, such as a folder, FIFO or device, becomes the
    // not-regular code.
    if (const std::error_code ec = status_of(fd, info)) {
        return ec;
    }
    return S_ISREG(info.st_mode) ? std::error_code() : not_regular_file_error();
}

} // namespace

// True only for ENOENT; other failures, a non-directory on the way among them, are not "missing".
bool is_missing(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory;
}

// Follows links, then checks the type on the open descriptor, so the type checked is that of the
// file actually opened.
File File::open_regular(const std::filesystem::path& path, std::error_code& ec) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; once the file is known to be
    // regular, its reads block as usual again.
    File file(Handle(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
    if (!file.is_open()) {
        ec = last_error();
        return {};
    }
    struct stat info {};
    if ((ec = regular_status_of(raw(file.handle_), info))) {
        return {};
    }
    // Blocking mode comes back only once the file is known to be regular, so ordinary reads wait
    // as usual.
    const int flags = ::fcntl(raw(file.handle_), F_GETFL);
    if (flags < 0 || ::fcntl(raw(file.handle_), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ec = last_error();
        return {};
    }
    return file;
}

// The size is 0 whenever the query fails.
std::error_code File::size(std::uint64_t& size) const {
    struct stat info {};
    const std::error_code ec = status_of(raw(handle_), info);
    size = ec ? 0 : static_cast<std::uint64_t>(info.st_size);
    return ec;
}

// Maps a regular file read-only. A failure leaves an empty mapping with `ec` set, and an empty
// file gives an empty mapping with no error.
MappedFile MappedFile::map(const File& file, std::error_code& ec) {
    struct stat info {};
    if ((ec = regular_status_of(raw(file.handle_), info))) {
        return {};
    }
    // Guards size_t narrower than the file size, where the mapping could not hold the whole file.
    if (static_cast<std::uint64_t>(info.st_size) > std::numeric_limits<std::size_t>::max()) {
        ec = std::make_error_code(std::errc::value_too_large);
        return {};
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of 0, so an empty file maps to nothing rather than failing.
    if (size == 0) {
        return {};
    }
    // MAP_PRIVATE with PROT_READ gives a read-only view. The mapping stays valid after the File
    // closes.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, raw(file.handle_), 0);
    if (data == MAP_FAILED) {
        ec = last_error();
        return {};
    }
    return MappedFile(static_cast<const char*>(data), size);
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    unmap();
}

// Resets the pointer and size even when nothing was mapped, so calling it twice is harmless.
void MappedFile::unmap() noexcept {
    if (data_ != nullptr) {
        ::munmap(const_cast<char*>(data_), size_);
    }
    data_ = nullptr;
    size_ = 0;
}

// Advice applies only when something is mapped; it is a hint and its result is ignored.
void MappedFile::advise(Access access) const noexcept {
    if (data_ != nullptr) {
        ::madvise(const_cast<char*>(data_), size_,
                  access == Access::sequential ? MADV_SEQUENTIAL : MADV_RANDOM);
    }
}

// Creates ".<name>.<tag>-XXXXXX" beside the target, for example ".config.json.new-" plus six
// random characters for "config.json". Sharing the folder lets commit rename without crossing file
// systems.
PendingFile PendingFile::create(const std::filesystem::path& target, std::string_view tag,
                                std::error_code& ec) {
    std::string name = ".";
    name += target.filename().native();
    name += '.';
    name += tag;
    name += "-XXXXXX";
    // mkostemp rewrites the six X characters in place, so `pattern` ends up holding the real
    // temporary name.
    std::string pattern = (target.parent_path() / name).native();
    // mkostemp picks the random part and creates the file with O_EXCL, owner-only at first.
    File file(Handle(::mkostemp(pattern.data(), O_CLOEXEC)));
    if (!file.is_open()) {
        ec = last_error();
        return {};
    }
    ec = {};
    return PendingFile(target, std::filesystem::path(std::move(pattern)), std::move(file));
}

// Discards this object's own temporary before taking the other's. The moved-from object's name is
// cleared, so its destructor deletes nothing.
PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temporary_ = std::exchange(other.temporary_, {});
        file_ = std::move(other.file_);
    }
    return *this;
}

PendingFile::~PendingFile() {
    discard();
}

// A cleared name marks a committed or moved-out file, so nothing is deleted twice and a renamed
// target is never unlinked.
void PendingFile::discard() noexcept {
    if (!temporary_.empty()) {
        // Best effort: whoever gave up on the file reports its own failure.
        static_cast<void>(file_.close());
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

std::error_code PendingFile::write(const void* data, std::size_t size) {
    return file_.write_all(data, size);
}

// Copies only the permission bits (& 0777), so set-id and sticky bits of `model` are not carried
// over.
std::error_code PendingFile::copy_permissions_from(const File& model) {
    struct stat info {};
    if (const std::error_code ec = status_of(raw(model.handle_), info)) {
        return ec;
    }
    return ::fchmod(raw(file_.handle_), info.st_mode & 0777) == 0 ? std::error_code()
                                                                  : last_error();
}

// Widens the temporary's owner-only creation mode to 0644.
std::error_code PendingFile::make_readable_by_all() {
    return ::fchmod(raw(file_.handle_), 0644) == 0 ? std::error_code() : last_error();
}

// Syncs when durable, closes, then renames. With Existing::replace it overwrites any target;
// otherwise an existing target fails with file_exists and the temporary stays for discard.
std::error_code PendingFile::commit(bool durable, Existing existing) {
    if (durable) {
        if (const std::error_code ec = file_.sync()) {
            return ec;
        }
    }
    if (const std::error_code ec = file_.close()) {
        return ec;
    }
    const char* from = temporary_.c_str();
    const char* to = target_.c_str();
    if (existing == Existing::replace) {
        if (::rename(from, to) != 0) {
            return last_error();
        }
    } else if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
        // RENAME_NOREPLACE refuses an existing target in the same call that renames.
        if (errno == EEXIST) {
            return std::make_error_code(std::errc::file_exists);
        }
        // A file system without the no-replace rename: look, then rename.
        if (errno != EINVAL && errno != ENOSYS) {
            return last_error();
        }
        struct stat info {};
        // lstat sees a link itself, so even a dangling link at the target counts as existing.
        if (::lstat(to, &info) == 0) {
            return std::make_error_code(std::errc::file_exists);
        }
        if (::rename(from, to) != 0) {
            return last_error();
        }
    }
    // Clearing the name after a successful rename stops the destructor from deleting the file now
    // at the target.
    temporary_.clear();
    return {};
}

// Syncing the folder's descriptor stores its entries, so a rename into it survives a crash.
std::error_code sync_directory(const std::filesystem::path& dir) {
    Handle fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (raw(fd) < 0 || ::fsync(raw(fd)) != 0) {
        return last_error();
    }
    return fd.close();
}

// Follows links in `path` itself. Descriptors are relative to nothing else, so later operations
// stay beneath it.
Dir Dir::open(const std::filesystem::path& path, std::error_code& ec) {
    // The system would read a path with a NUL as the shorter path before it: another folder.
    if (path.native().find('\0') != std::string::npos) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    Dir dir(Handle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    ec = dir.is_open() ? std::error_code() : last_error();
    return dir;
}

// A missing entry or folder on the way gives EntryType::missing with no error, and a link on the
// way gives a symlink error. A bad path gives EINVAL.
EntryInfo Dir::stat(const std::filesystem::path& rel, BeneathError& error) const {
    error = {};
    struct stat info {};
    std::vector<std::string> names;
    // An empty relative path (or only "." parts) stats the Dir itself.
    if (split(rel, names) && names.empty()) {
        if (::fstat(raw(handle_), &info) != 0) {
            error = system_error_at(errno, {});
            return {};
        }
        return {type_of(info.st_mode), static_cast<std::uint64_t>(info.st_size), mtime_of(info)};
    }
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, false, leaf, error)) {
        // ENOENT from the walk means a folder on the way is absent, which counts as missing, not
        // as a failure.
        if (error.reason == BeneathError::Reason::system && error.code.value() == ENOENT) {
            error = {};
        }
        return {};
    }
    if (::fstatat(raw(leaf.parent), leaf.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            error = system_error_at(errno, leaf.rel);
        }
        return {};
    }
    return {type_of(info.st_mode), static_cast<std::uint64_t>(info.st_size), mtime_of(info)};
}

// Checks the type before opening, opens without following or blocking, and checks again on the
// descriptor. An entry swapped between the two looks is still refused.
File Dir::open_regular(const std::filesystem::path& rel, BeneathError& error) const {
    error = {};
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, false, leaf, error)) {
        return {};
    }
    // A link is reported as symlink; anything else not regular is not_regular with EINVAL
    // attached.
    const auto refuse = [&](const struct stat& info) {
        error = S_ISLNK(info.st_mode) ? symlink_at(leaf.rel)
                                      : BeneathError{BeneathError::Reason::not_regular,
                                                     {EINVAL, std::generic_category()},
                                                     leaf.rel};
    };
    // Looked at before it is opened: opening a device can have effects of its own.
    struct stat info {};
    if (::fstatat(raw(leaf.parent), leaf.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = system_error_at(errno, leaf.rel);
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        refuse(info);
        return {};
    }
    // O_NONBLOCK: should a FIFO take the file's place in the meantime, the open does not wait.
    File file(Handle(::openat(raw(leaf.parent), leaf.name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
    if (!file.is_open()) {
        error = errno == ELOOP ? symlink_at(leaf.rel) : system_error_at(errno, leaf.rel);
        return {};
    }
    // The second check is on the open descriptor: the entry looked at first may have been replaced
    // by the time of the open.
    if (::fstat(raw(file.handle_), &info) != 0) {
        error = system_error_at(errno, leaf.rel);
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        refuse(info);
        return {};
    }
    ::fcntl(raw(file.handle_), F_SETFL, ::fcntl(raw(file.handle_), F_GETFL) & ~O_NONBLOCK);
    // Blocking mode was restored just above; reads are then advised as sequential.
    file.advise(Access::sequential);
    return file;
}

// The unlink with flag 0 cannot remove a folder, so a folder of that name makes this fail with the
// unlink's errno.
File Dir::create_new(const std::filesystem::path& rel, BeneathError& error) const {
    error = {};
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, false, leaf, error)) {
        return {};
    }
    // A leftover of the same name (a file, a link, anything but a directory) is removed, never
    // opened.
    if (::unlinkat(raw(leaf.parent), leaf.name.c_str(), 0) != 0 && errno != ENOENT) {
        // An absent entry is fine; any other unlink failure stops before creating.
        error = system_error_at(errno, leaf.rel);
        return {};
    }
    File file(Handle(::openat(raw(leaf.parent), leaf.name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)));
    // O_EXCL fails if something was recreated at the name after the unlink, instead of opening it.
    if (!file.is_open()) {
        error = system_error_at(errno, leaf.rel);
    }
    return file;
}

// Writes, syncs and closes the temporary, then renames it over `rel` within this Dir. A rename
// failure names `rel`.
BeneathError Dir::replace_file(const std::filesystem::path& rel,
                               const std::filesystem::path& temporary,
                               std::string_view bytes) const {
    BeneathError error;
    File file = create_new(temporary, error);
    if (error) {
        return error;
    }
    std::error_code write_error = file.write_all(bytes.data(), bytes.size());
    if (!write_error) {
        write_error = file.sync();
    }
    if (!write_error) {
        write_error = file.close();
    }
    // On a write, sync or close failure the temporary is removed and the error names the
    // temporary.
    if (write_error) {
        static_cast<void>(remove_file(temporary));
        return {BeneathError::Reason::system, write_error, temporary};
    }
    return rename(temporary, rel);
}

// An empty `rel` succeeds at once by reopening the root.
BeneathError Dir::make_dirs(const std::filesystem::path& rel) const {
    BeneathError error;
    std::vector<std::string> names;
    if (!split(rel, names)) {
        return system_error_at(EINVAL, rel);
    }
    // The Handle only closes the folder opened at the end of the walk; `error` carries the
    // outcome.
    const Handle dir(open_below(raw(handle_), names, names.size(), true, error));
    return error;
}

// An entry missing on the way or at the end is no error; a non-directory or a link on the way
// still is.
BeneathError Dir::remove_file(const std::filesystem::path& rel) const {
    BeneathError error;
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, false, leaf, error)) {
        if (error.reason == BeneathError::Reason::system && error.code.value() == ENOENT) {
            error = {};
        }
        return error;
    }
    // Flag 0 never removes a folder, so a folder at `rel` fails here.
    if (::unlinkat(raw(leaf.parent), leaf.name.c_str(), 0) != 0 && errno != ENOENT) {
        error = system_error_at(errno, leaf.rel);
    }
    return error;
}

// Unlike remove_file, a missing entry is an error, and a non-empty folder fails with the system's
// errno.
BeneathError Dir::remove_dir(const std::filesystem::path& rel) const {
    BeneathError error;
    Leaf leaf;
    if (open_leaf(raw(handle_), rel, false, leaf, error) &&
        ::unlinkat(raw(leaf.parent), leaf.name.c_str(), AT_REMOVEDIR) != 0) {
        error = system_error_at(errno, leaf.rel);
    }
    return error;
}

// An absent parent folder is an error, while an absent entry at the end is not. A link or file in
// the tree's place is unlinked on its own.
BeneathError Dir::remove_tree(const std::filesystem::path& rel) const {
    BeneathError error;
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, false, leaf, error)) {
        return error;
    }
    struct stat info {};
    if (::fstatat(raw(leaf.parent), leaf.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? BeneathError{} : system_error_at(errno, leaf.rel);
    }
    if (!S_ISDIR(info.st_mode)) {
        // A link or a file in the directory's place: only the entry itself goes.
        if (::unlinkat(raw(leaf.parent), leaf.name.c_str(), 0) != 0) {
            return system_error_at(errno, leaf.rel);
        }
        return {};
    }
    // Opened with O_NOFOLLOW: a folder swapped for a link after the lstat is reported, never
    // entered.
    const Handle dir(::openat(raw(leaf.parent), leaf.name.c_str(), directory_flags));
    if (raw(dir) < 0) {
        return explain(raw(leaf.parent), leaf.name, errno, leaf.rel);
    }
    // The folder itself is removed only when everything inside it was.
    if (auto failure = clear_directory(raw(dir), leaf.rel)) {
        return failure;
    }
    if (::unlinkat(raw(leaf.parent), leaf.name.c_str(), AT_REMOVEDIR) != 0) {
        return system_error_at(errno, leaf.rel);
    }
    return {};
}

// An empty `rel` prunes the root's subfolders but never removes the root, and then returns false.
bool Dir::prune_empty(const std::filesystem::path& rel, bool including_self) const {
    std::vector<std::string> names;
    if (!split(rel, names)) {
        return false;
    }
    BeneathError error;
    const Handle dir(open_below(raw(handle_), names, names.size(), false, error));
    if (raw(dir) < 0) {
        return false;
    }
    prune_directory(raw(dir));
    if (!including_self || names.empty()) {
        return false;
    }
    Leaf leaf;
    // The parent is walked to again, and the unlink succeeds only when the folder ended up empty.
    return open_leaf(raw(handle_), rel, false, leaf, error) &&
           ::unlinkat(raw(leaf.parent), leaf.name.c_str(), AT_REMOVEDIR) == 0;
}

// Both names are checked first; an error in either path stops before renameat. A rename failure
// names the target.
BeneathError Dir::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    BeneathError error;
    Leaf source;
    Leaf target;
    if (!open_leaf(raw(handle_), from, false, source, error) ||
        !open_leaf(raw(handle_), to, false, target, error)) {
        return error;
    }
    if (::renameat(raw(source.parent), source.name.c_str(), raw(target.parent),
                   target.name.c_str()) != 0) {
        // The rename replaces a file or link at the target, but a folder there makes it fail.
        error = system_error_at(errno, target.rel);
    }
    return error;
}

// `source` is resolved from the current folder, not this Dir. An EXDEV failure reaches the caller
// in the error code.
BeneathError Dir::link_in(const std::filesystem::path& source,
                          const std::filesystem::path& rel) const {
    BeneathError error;
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, false, leaf, error)) {
        return error;
    }
    // A leftover entry of the new name is removed first, since linkat never replaces an entry.
    if (::unlinkat(raw(leaf.parent), leaf.name.c_str(), 0) != 0 && errno != ENOENT) {
        return system_error_at(errno, leaf.rel);
    }
    // No AT_SYMLINK_FOLLOW: a link found at `source` is linked itself, and the caller's open of
    // the new name then refuses it.
    if (::linkat(AT_FDCWD, source.c_str(), raw(leaf.parent), leaf.name.c_str(), 0) != 0) {
        error = system_error_at(errno, leaf.rel);
    }
    return error;
}

// An empty batch flushes nothing. Otherwise syncfs covers the whole file system holding this
// folder, including files beyond the batch.
std::error_code Dir::flush_to_disk(const std::vector<std::filesystem::path>& written) const {
    // One syncfs writes back every file of the batch, their directories and the renames that put
    // them in place, for the price of one flush; a flush per file would cost one journal commit
    // each.
    if (written.empty()) {
        return {};
    }
    return ::syncfs(raw(handle_)) == 0 ? std::error_code() : last_error();
}

// Returns the names in `rel`, beneath the root and following no link. A read error is reported
// together with the names read before it.
std::vector<std::string> Dir::list(const std::filesystem::path& rel, BeneathError& error) const {
    error = {};
    std::vector<std::string> names;
    if (!split(rel, names)) {
        error = system_error_at(EINVAL, rel);
        return {};
    }
    const Handle dir(open_below(raw(handle_), names, names.size(), false, error));
    if (raw(dir) < 0) {
        return {};
    }
    int failure = 0;
    auto found = names_in(raw(dir), failure);
    if (failure != 0) {
        error = system_error_at(failure, rel);
    }
    return found;
}

// O_NOFOLLOW refuses a link at the lock file's name, and O_NONBLOCK keeps a FIFO there from
// blocking the open. The lock file is created with 0644.
FileLock Dir::lock(const std::filesystem::path& rel, bool& held_elsewhere,
                   BeneathError& error) const {
    held_elsewhere = false;
    error = {};
    FileLock lock;
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, false, leaf, error)) {
        return lock;
    }
    constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    lock.handle_ = Handle(::openat(raw(leaf.parent), leaf.name.c_str(), flags, 0644));
    if (!lock.handle_.is_open() && errno == ELOOP) {
        // A link planted under the lock file's name is no lock file: it goes, unfollowed.
        if (::unlinkat(raw(leaf.parent), leaf.name.c_str(), 0) == 0) {
            // Only one retry: if a link appears again, the second open fails and is reported
            // below.
            lock.handle_ = Handle(::openat(raw(leaf.parent), leaf.name.c_str(), flags, 0644));
        }
    }
    // With errno still ELOOP, the name is a link that could not be removed, and it is reported as
    // symlink.
    if (!lock.handle_.is_open()) {
        error = errno == ELOOP ? symlink_at(leaf.rel) : system_error_at(errno, leaf.rel);
        return lock;
    }
    // A lock held elsewhere is reported by held_elsewhere alone, with no error; any other failure
    // sets both. The handle closes either way.
    if (::flock(raw(lock.handle_), LOCK_EX | LOCK_NB) != 0) {
        held_elsewhere = errno == EWOULDBLOCK;
        if (!held_elsewhere) {
            error = system_error_at(errno, leaf.rel);
        }
        static_cast<void>(lock.handle_.close());
    }
    return lock;
}

// The device and inode pair identifies a folder whatever path reaches it. `follow_links` chooses
// between stat and lstat, and anything not a folder gives nothing.
std::optional<FileId> directory_id(const std::filesystem::path& path, bool follow_links) {
    struct stat info {};
    const int result = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (result != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Blocks free to unprivileged writers times the fragment size: 1000 blocks of 4096 bytes give
// 4096000 bytes. Nothing is given when the path cannot be queried.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// st_dev of the entry, following links; two paths on one file system give the same value.
std::optional<std::uint64_t> file_system_id(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_dev);
}

// Linux passes arguments as bytes, so they are copied as they are, without the program name; argc
// of 0 or 1 gives none.
std::vector<std::string> program_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

bool stdin_is_terminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

// Standard output is asked first, then standard error. A width of 0 counts as unknown.
std::optional<unsigned> terminal_columns() {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        winsize size{};
        if (::isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            return size.ws_col;
        }
    }
    return std::nullopt;
}

namespace {

// What the handler may touch: lock-free atomics only, as a signal handler may do nothing else.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
// A pointer to the caller's flag, swapped in atomically so the handler sees either no flag or the
// whole pointer.
std::atomic<std::atomic<bool>*> interrupt_flag{nullptr};
// Counts signals received: the first sets the flag, and any later one ends the process.
std::atomic<int> interrupts{0};

// fetch_add returns the earlier count, so only a repeat signal reaches _exit, which is
// async-signal-safe where exit is not.
void on_interrupt(int) {
    if (interrupts.fetch_add(1) > 0) {
        ::_exit(130);
    }
    if (std::atomic<bool>* flag = interrupt_flag.load()) {
        flag->store(true);
    }
}

} // namespace

// The flag is installed before the handlers, so the first signal always finds it. SIGINT and
// SIGTERM share one handler and one count.
void raise_flag_on_interrupt(std::atomic<bool>& flag) {
    interrupt_flag.store(&flag);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // Interrupted system calls resume: the work notices the flag at its own next check.
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

std::string_view patch_tool_remedy() {
    // The applier is one of this project's own targets here, built beside the launcher.
    return "build the hpatchz target before running";
}

} // namespace brimvale::platform
