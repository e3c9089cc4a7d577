#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/files.hpp"
#include "core/platform/result.hpp"

namespace brimvale::platform {

/// Starts `program` with `args` in `working_dir` as a process of its own (a new session on POSIX,
/// so it outlives the launcher and no terminal signal reaches it), inheriting the environment and
/// the standard streams. No handle is kept and no zombie is left. Gives the process id; the error
/// names the program.
Result<unsigned long> start_detached(const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& working_dir);

/// What a program run by `run_captured` wrote and how it ended.
struct CapturedRun {
    std::string standard_output;
    std::string standard_error;
    /// Ended by a signal (`signal` tells which) rather than by exiting with `exit_code`.
    bool signaled = false;
    int signal = 0;
    /// On Windows a 32-bit unsigned value; on POSIX 0 to 255.
    std::uint32_t exit_code = 0;

    bool succeeded() const { return !signaled && exit_code == 0; }
};

/// Runs `argv[0]` (a path, never searched for) with the remaining arguments, inheriting standard
/// input, and waits for it to end while reading its standard output and standard error to their
/// ends, so a talkative program never blocks on a full pipe. With `inherited`, the program also
/// receives that open file (see inherited_file_name); every other file the launcher holds stays
/// closed to it. Fails when the program cannot be started or waited for; the error names the
/// program.
Result<CapturedRun> run_captured(const std::vector<std::string>& argv,
                                 const File* inherited = nullptr);

/// The name by which a program run with `file` inherited (run_captured) opens that very file,
/// whatever has become of the folders and the name it was opened through: "/proc/self/fd/N" on
/// Linux. Nothing where this system gives a child no such name (Windows; Linux without /proc):
/// the caller then hands the program a copy it made through the open file.
std::optional<std::string> inherited_file_name(const File& file);

} // namespace brimvale::platform
