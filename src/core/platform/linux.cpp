#include "platform/platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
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

std::string program_file_name(std::string_view stem) {
    return std::string(stem);
}

namespace {

// What the intermediate child of start_detached reports: the program's process id, or the error
// of its fork.
struct ForkReport {
    pid_t pid;
    int error;
};

// Reads exactly `size` bytes unless the writer closes the pipe first; returns the count read.
std::size_t read_full(int fd, void* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, static_cast<char*>(buffer) + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void write_full(int fd, const void* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, static_cast<const char*>(buffer) + done, size - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

} // namespace

unsigned long start_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::filesystem::path& working_dir) {
    // Everything the children need is prepared before forking: between fork and exec only
    // async-signal-safe calls are allowed in a process with several threads.
    std::vector<std::string> strings;
    strings.reserve(args.size() + 1);
    strings.push_back(program.string());
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : strings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    const std::string dir = working_dir.string();

    int report_pipe[2];
    int exec_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
        throw std::system_error(last_error(), "pipe");
    }
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        const auto ec = last_error();
        ::close(report_pipe[0]);
        ::close(report_pipe[1]);
        throw std::system_error(ec, "pipe");
    }
    Fd report_read(report_pipe[0]);
    Fd exec_read(exec_pipe[0]);

    const pid_t middle = ::fork();
    if (middle == 0) {
        // The intermediate child starts a new session and forks the program, then leaves at once:
        // the program is adopted by init, so it outlives the launcher and never stays a zombie.
        ::setsid();
        const pid_t child = ::fork();
        if (child == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            if (dir.empty() || ::chdir(dir.c_str()) == 0) {
                ::execv(argv[0], argv.data());
            }
            const int error = errno;
            write_full(exec_pipe[1], &error, sizeof error);
            ::_exit(127);
        }
        const ForkReport report{child, child < 0 ? errno : 0};
        write_full(report_pipe[1], &report, sizeof report);
        ::_exit(0);
    }
    const auto fork_error = middle < 0 ? last_error() : std::error_code();
    ::close(report_pipe[1]);
    ::close(exec_pipe[1]);
    if (middle < 0) {
        throw std::system_error(fork_error, "fork");
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }

    ForkReport report{-1, EIO};
    if (read_full(report_read.get(), &report, sizeof report) != sizeof report || report.pid < 0) {
        throw std::system_error(std::error_code(report.error, std::generic_category()), "fork");
    }
    // The exec pipe closes on a successful exec; otherwise the program's child reports errno.
    int exec_error = 0;
    if (read_full(exec_read.get(), &exec_error, sizeof exec_error) == sizeof exec_error) {
        throw std::system_error(std::error_code(exec_error, std::generic_category()),
                                program.string());
    }
    return static_cast<unsigned long>(report.pid);
}

void open_in_file_manager(const std::filesystem::path& dir) {
    // The desktop's handler for directories, chosen by the user's MIME associations.
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(dir.c_str()),
                                                           g_object_unref);
    std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), g_free);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
        std::string reason = error != nullptr ? error->message : "no program opens folders";
        g_clear_error(&error);
        throw std::runtime_error(reason);
    }
}

std::filesystem::path current_executable() {
    // The kernel's link to the image this process runs; read_symlink throws a filesystem_error,
    // which is a std::system_error.
    return std::filesystem::read_symlink("/proc/self/exe");
}

} // namespace brimvale::platform
