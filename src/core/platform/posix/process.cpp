#include "core/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/posix/native.hpp"
#include "core/platform/text.hpp"

namespace brimvale::platform {

using posix::code_of;
using posix::raw;

Result<unsigned long> start_detached(const std::filesystem::path& program,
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
        return posix::failure("pipe", program);
    }
    // Two forks: the intermediate child exits at once and is reaped here, so the new process is
    // adopted by init and never lingers as a zombie of the launcher.
    const pid_t child = ::fork();
    if (child < 0) {
        Error error = posix::failure("fork", program);
        ::close(report[0]);
        ::close(report[1]);
        return error;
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
        return error_of("fork", program, code_of(EAGAIN));
    }
    if (start_failed) {
        return error_of("exec", program, code_of(error));
    }
    return static_cast<unsigned long>(pid);
}

namespace {

// Reads everything `fd` still holds into `into`; false once it reaches the end.
bool drain(int fd, std::string& into) {
    char buffer[64 * 1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    into.append(buffer, static_cast<std::size_t>(got));
    return got > 0;
}

} // namespace

Result<CapturedRun> run_captured(const std::vector<std::string>& argv, const File* inherited) {
    if (argv.empty()) {
        return error_of("exec", {}, code_of(EINVAL));
    }
    const std::filesystem::path program = path_from_utf8(argv[0]);
    // The file keeps its number in the child, which its name there (inherited_file_name) holds;
    // the numbers of the standard streams are taken by the pipes.
    const int keep = inherited != nullptr ? raw(internal::handle_of(*inherited)) : -1;
    if (inherited != nullptr && keep <= STDERR_FILENO) {
        return error_of("exec", program, code_of(EBADF));
    }
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        Error error = posix::failure("pipe", program);
        for (const int fd : {out[0], out[1], err[0], err[1], report[0], report[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return error;
    }
    Handle out_read(out[0]);
    Handle err_read(err[0]);
    Handle report_read(report[0]);
    Handle out_write(out[1]);
    Handle err_write(err[1]);
    Handle report_write(report[1]);

    const pid_t child = ::fork();
    if (child < 0) {
        return posix::failure("fork", program);
    }
    if (child == 0) {
        // dup2 clears close-on-exec on the copies, which the program inherits as its streams.
        // The inherited file loses it only here, in the child: a process another thread of the
        // launcher starts meanwhile never receives it.
        if (::dup2(out[1], STDOUT_FILENO) >= 0 && ::dup2(err[1], STDERR_FILENO) >= 0 &&
            (keep < 0 || ::fcntl(keep, F_SETFD, 0) == 0)) {
            ::execv(args[0], args.data());
        }
        const int error = errno;
        [[maybe_unused]] const auto reported = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    static_cast<void>(out_write.close());
    static_cast<void>(err_write.close());
    static_cast<void>(report_write.close());

    CapturedRun run;
    int start_error = 0;
    bool start_reported = false;
    {
        ssize_t got = 0;
        do {
            got = ::read(raw(report_read), &start_error, sizeof start_error);
        } while (got < 0 && errno == EINTR);
        start_reported = got == static_cast<ssize_t>(sizeof start_error);
    }
    bool out_open = true;
    bool err_open = true;
    while (!start_reported && (out_open || err_open)) {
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
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        return posix::failure("wait", program);
    }
    if (start_reported) {
        return error_of("exec", program, code_of(start_error));
    }
    run.signaled = WIFSIGNALED(status);
    run.signal = run.signaled ? WTERMSIG(status) : 0;
    run.exit_code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 0;
    return run;
}

std::optional<std::string> inherited_file_name(const File& file) {
    // Opening a descriptor's entry in /proc opens the file the descriptor holds, walking no
    // folder: a folder renamed or replaced by a link since the file was opened changes nothing.
    const int fd = raw(internal::handle_of(file));
    if (fd <= STDERR_FILENO || ::access("/proc/self/fd", X_OK) != 0) {
        return std::nullopt;
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace brimvale::platform
