#include "platform/platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace brimvale::platform {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now, reporting the error a deferred write may surface only here.
    std::error_code close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code() : last_error();
    }

private:
    int fd_;
};

} // namespace

std::optional<std::filesystem::path> local_app_data_dir() {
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
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".local" / "share";
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    // A file that says it is too long is refused before anything is read; one that grows while
    // it is read is refused as soon as it passes the limit.
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > max_size) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt; // a directory, a read error
        }
        if (got == 0) {
            return bytes;
        }
        if (static_cast<std::uint64_t>(got) > max_size - bytes.size()) {
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes,
                           bool durable) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return last_error();
    }
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (durable && ::fsync(fd.get()) != 0) {
        return last_error();
    }
    return fd.close();
}

std::error_code sync_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return last_error();
    }
    if (::fsync(fd.get()) != 0) {
        return last_error();
    }
    return fd.close();
}

std::optional<FileMetadata> file_metadata(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // tv_sec is the floor of the time, so a time before the epoch is negative here; such times
    // count as 0, like every other modification time the launcher records.
    const std::int64_t seconds = info.st_mtim.tv_sec;
    return FileMetadata{static_cast<std::uint64_t>(info.st_size), seconds < 0 ? 0 : seconds};
}

std::string program_file_name(std::string_view stem) {
    return std::string(stem);
}

unsigned long start_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::filesystem::path& working_dir) {
    // Everything the children need is prepared before fork: after it only async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const std::string dir = working_dir.string();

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
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setsid();
            // One writer only: the new process reports its own id and then, should the start
            // fail, the reason, so the two can never arrive in the wrong order.
            const pid_t self = ::getpid();
            [[maybe_unused]] const auto reported = ::write(report[1], &self, sizeof self);
            int error = 0;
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
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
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
    const bool have_pid = read_all(&pid, sizeof pid);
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

void open_in_file_manager(const std::filesystem::path& dir) {
    // The desktop's default handler for a file URI: no shell and no program name of ours.
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(dir).c_str(), nullptr, &error);
    const bool opened = uri != nullptr && g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!opened) {
        const std::string text = error != nullptr ? error->message : "cannot open the folder";
        g_clear_error(&error);
        throw std::runtime_error(text);
    }
}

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
    if (text.ends_with(replaced)) {
        path = text.substr(0, text.size() - replaced.size());
    }
    return path;
}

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

FileLock FileLock::try_acquire(const std::filesystem::path& path, bool& held_elsewhere) {
    held_elsewhere = false;
    FileLock lock;
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock.fd_ < 0) {
        return lock;
    }
    if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
        held_elsewhere = errno == EWOULDBLOCK;
        ::close(lock.fd_);
        lock.fd_ = -1;
    }
    return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) {
        ::close(fd_);
    }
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
std::atomic<std::atomic<bool>*> interrupt_flag{nullptr};
std::atomic<int> interrupts{0};

void on_interrupt(int) {
    if (interrupts.fetch_add(1) > 0) {
        ::_exit(130);
    }
    if (std::atomic<bool>* flag = interrupt_flag.load()) {
        flag->store(true);
    }
}

} // namespace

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
