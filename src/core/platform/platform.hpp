#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The operating-system services the core needs. One implementation file per platform.
namespace brimvale::platform {

/// The current user's local application data folder (on Linux the XDG data directory).
std::optional<std::filesystem::path> local_app_data_dir();

/// The whole content of `path`, or nothing when it cannot be read for any reason, including a
/// content longer than `max_size` bytes (of which no more than that is ever held).
std::optional<std::string>
read_file(const std::filesystem::path& path,
          std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

/// Creates or truncates `path` and writes `bytes`; with `durable` the data reaches stable storage
/// before the call returns.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes, bool durable);

/// Forces the content of an existing file to stable storage.
std::error_code sync_file(const std::filesystem::path& path);

/// Size and last-write time of a file, read in one metadata query.
struct FileMetadata {
    std::uint64_t size = 0;
    /// Whole seconds since the Unix epoch, truncated; 0 before the epoch.
    std::int64_t mtime = 0;
};

/// Metadata of `path`, following symbolic links; nothing when it cannot be read.
std::optional<FileMetadata> file_metadata(const std::filesystem::path& path);

/// The file name of a program on this platform ("hpatchz" here, "hpatchz.exe" on Windows).
std::string program_file_name(std::string_view stem);

/// How an installation on this platform comes to hold the hpatchz patch applier; ends the message
/// shown when it is missing.
std::string_view patch_tool_remedy();

} // namespace brimvale::platform

namespace brimvale::platform {

/// Starts `program` with `args` in `working_dir` as a process of its own (a new session on Linux,
/// so it outlives the launcher and no terminal signal reaches it), inheriting the environment and
/// the standard streams. No handle is kept and no zombie is left. Returns the process id.
/// Throws std::system_error when the program cannot be started.
unsigned long start_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::filesystem::path& working_dir);

/// Shows `dir` in the desktop's file manager. Throws std::runtime_error with the desktop's reason.
void open_in_file_manager(const std::filesystem::path& dir);

/// The running executable's path. Throws std::system_error.
std::filesystem::path current_executable();

} // namespace brimvale::platform

namespace brimvale::platform {

/// Lets the owner's read permissions also allow execution (a program on this platform needs its
/// executable bits; elsewhere this does nothing).
std::error_code make_executable(const std::filesystem::path& path);

/// An exclusive lock on a file, held across processes until it is destroyed.
class FileLock {
public:
    /// Takes the lock without waiting. `held_elsewhere` tells whether another holder has it;
    /// any other failure (the file cannot be opened) gives an empty lock.
    static FileLock try_acquire(const std::filesystem::path& path, bool& held_elsewhere);

    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    int fd_ = -1;
};

} // namespace brimvale::platform

namespace brimvale::platform {

/// Whether the process's standard input, output or error is a terminal.
bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

/// The width in columns of the terminal on standard output, else on standard error; nothing when
/// neither is a terminal or the width is unknown.
std::optional<unsigned> terminal_columns();

/// From now on an interrupt (Ctrl-C) or a termination request sets `flag` instead of ending the
/// process; a second one ends the process at once with status 130. `flag` must stay alive until
/// the process ends.
void raise_flag_on_interrupt(std::atomic<bool>& flag);

} // namespace brimvale::platform
