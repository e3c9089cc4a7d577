#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace brimvale::test {

/// How a program run by a test ended, and what it wrote.
struct ProgramRun {
    int status = -1; ///< the exit status, or 128 + the signal that ended it; -1 if it never ran
    std::string out;
    std::string err;
};

struct RunOptions {
    /// The child's working directory; empty keeps the test's own.
    std::filesystem::path working_dir;
    /// NAME=VALUE entries that replace or extend the test's environment for the child.
    std::vector<std::string> environment;
};

/// Runs `argv` to its end (argv[0] is looked up in PATH unless it names a path) with standard
/// input from /dev/null and both output streams captured. No shell is involved, so arguments
/// travel exactly as given.
inline ProgramRun run_program(const std::vector<std::string>& argv,
                              const RunOptions& options = {}) {
    const TempDir logs;
    const std::filesystem::path out = logs / "stdout";
    const std::filesystem::path err = logs / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!options.working_dir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
    }

    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        const std::size_t name_size = equals != nullptr ? equals - *entry : std::strlen(*entry);
        bool replaced = false;
        for (const auto& added : options.environment) {
            replaced = replaced || (added.size() > name_size && added[name_size] == '=' &&
                                    added.compare(0, name_size, *entry, name_size) == 0);
        }
        if (!replaced) {
            environment.push_back(*entry);
        }
    }
    for (const auto& added : options.environment) {
        environment.push_back(const_cast<char*>(added.c_str()));
    }
    environment.push_back(nullptr);

    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return {-1, "", "cannot start " + argv[0] + ": " + std::strerror(spawned)};
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out),
            read_file(err)};
}

} // namespace brimvale::test
