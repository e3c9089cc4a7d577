#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace brimvale::test {

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs brimvale-cli as a child process in a directory of its own with its own data home:
/// through pipes (files, in fact) or on a pseudo-terminal. Everything the child needs is prepared
/// before fork, because the test process has threads.
class CliProcess {
public:
    explicit CliProcess(std::filesystem::path work)
        : work_(std::move(work)), program_(std::string(BRIMVALE_BIN_DIR) + "/brimvale-cli") {
        env_["XDG_DATA_HOME"] = (work_ / "xdg").string();
        env_["TERM"] = "xterm";
        unset_.push_back("NO_COLOR");
    }

    /// Sets (or with nothing, removes) one variable of the child's environment.
    void env(const std::string& name, std::optional<std::string> value) {
        std::erase(unset_, name);
        if (value) {
            env_[name] = *value;
        } else {
            env_.erase(name);
            unset_.push_back(name);
        }
    }

    /// Standard input from `input`, output and error to files; waits for the end.
    CliRun run(const std::vector<std::string>& args, const std::string& input = "") {
        const pid_t pid = start(args, input);
        const int status = wait(pid);
        return {status, read_file(work_ / "out.txt"), read_file(work_ / "err.txt")};
    }

    /// Starts the run of `run` without waiting for it; see wait().
    pid_t start(const std::vector<std::string>& args, const std::string& input = "") {
        write_file(work_ / "in.txt", input);
        Prepared p = prepare(args);
        const std::string in = (work_ / "in.txt").string();
        const std::string out = (work_ / "out.txt").string();
        const std::string err = (work_ / "err.txt").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            redirect(in.c_str(), O_RDONLY, 0);
            redirect(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 1);
            redirect(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 2);
            exec(p);
        }
        return pid;
    }

    /// The exit status of a started run, or -1 when it did not exit normally.
    static int wait(pid_t pid) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    std::string out() const { return read_file(work_ / "out.txt"); }
    std::string err() const { return read_file(work_ / "err.txt"); }

    /// Runs on a pseudo-terminal of `columns` columns that is standard input, output and error;
    /// `input` is typed once the program has written `prompt` (or at once when it is empty).
    /// `out` holds everything the terminal showed.
    CliRun run_on_terminal(const std::vector<std::string>& args, const std::string& input = "",
                           const std::string& prompt = "", unsigned short columns = 120) {
        Prepared p = prepare(args);
        winsize size{};
        size.ws_row = 40;
        size.ws_col = columns;
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            exec(p);
        }
        std::string shown;
        bool typed = input.empty();
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!typed && shown.find(prompt) != std::string::npos) {
                [[maybe_unused]] const auto sent = ::write(master, input.data(), input.size());
                typed = true;
            }
            pollfd ready{master, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) {
                break; // EIO once the program has ended and closed the terminal
            }
            shown.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(master);
        return {wait(pid), shown, ""};
    }

private:
    struct Prepared {
        std::vector<std::string> strings;
        std::vector<char*> argv;
        std::vector<char*> envp;
        std::string dir;
    };

    Prepared prepare(const std::vector<std::string>& args) const {
        Prepared p;
        p.dir = work_.string();
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (!env_.contains(name) &&
                std::find(unset_.begin(), unset_.end(), name) == unset_.end()) {
                env.push_back(text);
            }
        }
        for (const auto& [name, value] : env_) {
            env.push_back(name + "=" + value);
        }
        p.strings.push_back(program_);
        p.strings.insert(p.strings.end(), args.begin(), args.end());
        const std::size_t arg_count = p.strings.size();
        p.strings.insert(p.strings.end(), env.begin(), env.end());
        for (std::size_t i = 0; i < p.strings.size(); ++i) {
            (i < arg_count ? p.argv : p.envp).push_back(p.strings[i].data());
        }
        p.argv.push_back(nullptr);
        p.envp.push_back(nullptr);
        return p;
    }

    static void redirect(const char* path, int flags, int fd) {
        const int opened = ::open(path, flags, 0644);
        if (opened < 0 || ::dup2(opened, fd) < 0) {
            ::_exit(126);
        }
        ::close(opened);
    }

    [[noreturn]] static void exec(Prepared& p) {
        if (::chdir(p.dir.c_str()) == 0) {
            ::execve(p.argv[0], p.argv.data(), p.envp.data());
        }
        ::_exit(127);
    }

    std::filesystem::path work_;
    std::string program_;
    std::map<std::string, std::string> env_;
    std::vector<std::string> unset_;
};

} // namespace brimvale::test
