#pragma once

/// The platform layer: every operating-system service the core, the front ends and the tools need
/// (files, mappings and replacements, folders walked without following links, locks, child
/// processes, terminals, interrupts), declared here and implemented by one file per system,
/// linux.cpp or windows.cpp, which CMake picks. Apart from the window's web-view backend, those
/// files are the only code that includes the system's headers. The layer includes nothing of the
/// core above it but model/digest.hpp, whose SHA-256 the Windows file supplies through CNG;
/// everything else may include it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace brimvale::platform {

/// The path a UTF-8 text names (on Linux its bytes unchanged, on Windows converted to UTF-16).
std::filesystem::path path_from_utf8(std::string_view text);

/// The text of a path in UTF-8 (on Linux its bytes unchanged, which need not be valid UTF-8).
std::string path_to_utf8(const std::filesystem::path& path);

/// The system's description of an error, in UTF-8 and without a trailing line break.
std::string error_message(const std::error_code& ec);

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

/// Why replacing a file failed: writing the temporary, or renaming it over the target.
struct ReplaceError {
    enum class Step { none, write, rename };
    Step step = Step::none;
    std::error_code code;

    explicit operator bool() const { return step != Step::none; }
};

/// The temporary `replace_file` writes beside `target`: its name with ".tmp" added.
std::filesystem::path replacement_temporary(const std::filesystem::path& target);

/// Replaces `target` with `bytes` so that a crash or a power cut leaves the old or the new
/// content, never a torn file: the bytes go to `replacement_temporary(target)`, reach stable
/// storage, and the temporary is then renamed over the target.
ReplaceError replace_file(const std::filesystem::path& target, std::string_view bytes);

/// Puts a copy of `staged` in place of `executable`, the program this process runs, by way of
/// `temporary` beside it (so nothing crosses file systems): copied, made executable, flushed and
/// renamed over the executable. The running process keeps its image. On failure the temporary
/// is removed.
std::error_code replace_running_executable(const std::filesystem::path& staged,
                                           const std::filesystem::path& executable,
                                           const std::filesystem::path& temporary);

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

/// What a program run by `run_captured` wrote and how it ended.
struct CapturedRun {
    std::string standard_output;
    std::string standard_error;
    /// Ended by a signal (`signal` tells which) rather than by exiting with `exit_code`.
    bool signaled = false;
    int signal = 0;
    /// On Windows a 32-bit unsigned value; here 0 to 255.
    std::uint32_t exit_code = 0;

    bool succeeded() const { return !signaled && exit_code == 0; }
};

/// Runs `argv[0]` (a path, never searched for) with the remaining arguments, inheriting standard
/// input, and waits for it to end while reading its standard output and standard error to their
/// ends, so a talkative program never blocks on a full pipe. Throws std::system_error when the
/// program cannot be started or waited for.
CapturedRun run_captured(const std::vector<std::string>& argv);

/// Shows `dir` in the desktop's file manager. Throws std::runtime_error with the desktop's reason.
void open_in_file_manager(const std::filesystem::path& dir);

/// The running executable's path. Throws std::system_error.
std::filesystem::path current_executable();

} // namespace brimvale::platform

namespace brimvale::platform {

/// Owns one open object of the operating system (a file descriptor here, a HANDLE on Windows) and
/// closes it when destroyed. What the value means is known only to the platform's implementation
/// file, which alone creates handles and passes their value to the system.
class Handle {
public:
    /// The value of no open object.
    static constexpr std::intptr_t invalid = -1;

    Handle() = default;
    explicit Handle(std::intptr_t native) noexcept : native_(native) {}
    Handle(Handle&& other) noexcept : native_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    bool is_open() const noexcept { return native_ != invalid; }
    std::intptr_t native() const noexcept { return native_; }
    /// Gives up ownership without closing.
    std::intptr_t release() noexcept {
        const std::intptr_t native = native_;
        native_ = invalid;
        return native;
    }
    /// Closes now (nothing when not open), reporting an error that a deferred write surfaces
    /// only here.
    std::error_code close() noexcept;

private:
    std::intptr_t native_ = invalid;
};

} // namespace brimvale::platform

namespace brimvale::platform {

/// Lets the owner's read permissions also allow execution (a program on this platform needs its
/// executable bits; elsewhere this does nothing).
std::error_code make_executable(const std::filesystem::path& path);

/// An exclusive lock on a file, held across processes until it is destroyed.
class FileLock {
    friend class Dir;

public:
    /// Takes the lock without waiting. `held_elsewhere` tells whether another holder has it;
    /// any other failure (the file cannot be opened) gives an empty lock.
    static FileLock try_acquire(const std::filesystem::path& path, bool& held_elsewhere);

private:
    /// Closing the handle releases the lock.
    Handle handle_;
};

} // namespace brimvale::platform

namespace brimvale::platform {

/// The program's arguments after its name, in UTF-8 (on Windows read again from the wide
/// command line, since `argv` holds them in the ANSI code page, which may not hold every name).
std::vector<std::string> program_arguments(int argc, char** argv);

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

/// What an entry is, seen without following a symbolic link.
enum class EntryType { missing, regular, directory, symlink, other };

struct EntryInfo {
    EntryType type = EntryType::missing;
    std::uint64_t size = 0;
    /// Whole seconds since the Unix epoch, truncated; 0 before the epoch.
    std::int64_t mtime = 0;
};

/// Why an operation below a directory failed, and on which entry (relative to that directory).
struct BeneathError {
    enum class Reason { none, system, symlink, not_regular };
    Reason reason = Reason::none;
    /// The system's error; for `symlink` and `not_regular` a fitting one (ELOOP, EINVAL).
    std::error_code code;
    /// The entry concerned, relative to the directory: the link met, the component that is not
    /// a directory, or the target itself.
    std::filesystem::path at;

    explicit operator bool() const { return reason != Reason::none; }
};

/// How a file is about to be read, so the system can read ahead (or not) to suit.
enum class Access { sequential, random };

/// The error of an entry that is a directory, a FIFO, a device or anything else but a regular
/// file where a regular file is needed. Its message is "not a regular file".
std::error_code not_regular_file_error();

/// Whether `ec` says that a path names nothing: the entry, or a folder on its way, is absent.
bool is_missing(const std::error_code& ec);

/// An open file; closed when destroyed.
class File {
    friend class Dir;
    friend class MappedFile;
    friend class PendingFile;

public:
    /// Opens an existing file for reading (following links: for the launcher's own files),
    /// advised for sequential reading.
    static File open_for_reading(const std::filesystem::path& path, std::error_code& ec);

    /// What opening for writing does with an existing file's content.
    enum class Existing { truncate, append };
    /// Opens `path` for writing, creating it (mode 0644 here) when absent; with `append` every
    /// write goes to the end of the file.
    static File open_for_writing(const std::filesystem::path& path, Existing existing,
                                 std::error_code& ec);

    /// Creates `path` as a new file for writing that only its owner may read or write (mode 0600
    /// here, from its first moment). Any existing entry, a dangling symbolic link included, is
    /// refused with std::errc::file_exists.
    static File create_private(const std::filesystem::path& path, std::error_code& ec);

    /// Opens an existing regular file for reading, following links. Anything else is refused
    /// with not_regular_file_error(), a FIFO or a device without waiting for a writer.
    static File open_regular(const std::filesystem::path& path, std::error_code& ec);

    File() = default;

    bool is_open() const noexcept { return handle_.is_open(); }
    /// Reads up to `size` bytes into `data`; `got` is 0 at the end of the file.
    std::error_code read(void* data, std::size_t size, std::size_t& got);
    /// Reads up to `size` bytes at `offset` into `data` without moving the file position; `got`
    /// is 0 at or past the end of the file.
    std::error_code read_at(std::uint64_t offset, void* data, std::size_t size, std::size_t& got);
    /// Writes all `size` bytes, resuming after interruptions and partial writes.
    std::error_code write_all(const void* data, std::size_t size);
    /// Tells the system how the whole file is about to be read. Only a hint: never fails.
    void advise(Access access) noexcept;
    /// The file's size now.
    std::error_code size(std::uint64_t& size) const;
    /// Asks the system to start writing the file's data to storage now, without waiting for it,
    /// so a later flush of the whole folder finds less left to do. Only a hint: never fails.
    void start_writeback() noexcept;
    /// Appends the whole content of `source`. `source_failed` tells which side an error is on.
    std::error_code copy_from(const std::filesystem::path& source, bool& source_failed);
    std::error_code sync();
    /// Lets each read permission also allow execution (r-- becomes r-x).
    std::error_code make_executable();
    /// Closes now, reporting an error that a deferred write surfaces only here.
    std::error_code close();

private:
    explicit File(Handle handle) : handle_(std::move(handle)) {}
    Handle handle_;
};

/// The content of a regular file mapped read-only for the life of the object (the file may be
/// closed meanwhile). An empty file is an empty view, made without asking the system.
class MappedFile {
public:
    /// Maps the whole of `file`, a regular file open for reading (see File::open_regular).
    static MappedFile map(const File& file, std::error_code& ec);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view bytes() const noexcept { return {data_, size_}; }
    /// Tells the system how the content is about to be read. Only a hint: never fails.
    void advise(Access access) const noexcept;

private:
    MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
    void unmap() noexcept;

    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

/// A new content for `target`, written to a temporary beside it and put in the target's place
/// only by commit(), so a failure at any point leaves the target as it was. The content is
/// streamed: it need not fit in memory. A temporary that is not committed is removed when the
/// object is destroyed.
class PendingFile {
public:
    /// Creates the temporary exclusively (no existing entry, not even a link, is ever opened)
    /// under a fresh random name in the target's folder: a dot, the target's file name, a dot,
    /// `tag`, a dash and six random characters. Errors are the system's.
    static PendingFile create(const std::filesystem::path& target, std::string_view tag,
                              std::error_code& ec);

    PendingFile() = default;
    PendingFile(PendingFile&& other) noexcept
        : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})),
          file_(std::move(other.file_)) {}
    PendingFile& operator=(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    const std::filesystem::path& temporary() const noexcept { return temporary_; }
    /// Writes all `size` bytes at the end of what was written so far.
    std::error_code write(const void* data, std::size_t size);
    /// Gives the new file the permission bits of `model` without its set-id bits, so a new
    /// version of an executable stays executable (here; on Windows nothing to do).
    std::error_code copy_permissions_from(const File& model);
    /// Lets everyone read the new file (mode 0644 here; on Windows it keeps the access rules of
    /// its folder).
    std::error_code make_readable_by_all();

    /// What commit() does with an entry already at the target.
    enum class Existing { replace, refuse };
    /// With `durable` the content first reaches stable storage; the temporary is then closed and
    /// renamed to the target: over an existing file with `replace`; with `refuse` an existing
    /// entry stays and the commit fails with std::errc::file_exists. On failure the temporary is
    /// left to the destructor, which removes it.
    std::error_code commit(bool durable, Existing existing);

private:
    PendingFile(std::filesystem::path target, std::filesystem::path temporary, File file)
        : target_(std::move(target)), temporary_(std::move(temporary)), file_(std::move(file)) {}
    /// Closes and removes the temporary unless it was committed.
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    File file_;
};

/// Forces the entries of the directory `dir` (the renames into it) to stable storage. On
/// Windows every rename is written through already, and this does nothing.
std::error_code sync_directory(const std::filesystem::path& dir);

/// An open directory. Every operation through it names entries by a path relative to it and
/// follows no symbolic link in any component of that path (openat2 with RESOLVE_BENEATH and
/// RESOLVE_NO_SYMLINKS where the kernel has it, else a walk one component at a time with
/// O_NOFOLLOW), so nothing done through it reaches outside the directory. Relative paths hold
/// plain names only (no "." or ".." components); an empty path means the directory itself.
class Dir {
public:
    /// Opens `path` itself; links in `path` are followed (it is the directory the caller chose).
    /// A path holding a NUL character is refused (EINVAL).
    static Dir open(const std::filesystem::path& path, std::error_code& ec);

    Dir() = default;

    bool is_open() const noexcept { return handle_.is_open(); }

    /// The entry at `rel`; `missing` when it or a directory on the way is absent. A link or a
    /// non-directory on the way is an error.
    EntryInfo stat(const std::filesystem::path& rel, BeneathError& error) const;
    /// Opens a regular file for reading; a link, a directory, a FIFO or a device is refused
    /// (`symlink` or `not_regular`) without blocking.
    File open_regular(const std::filesystem::path& rel, BeneathError& error) const;
    /// Creates a new file exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) after removing a leftover
    /// non-directory entry of the same name (never opening it).
    File create_new(const std::filesystem::path& rel, BeneathError& error) const;
    /// Replaces the file `rel` with `bytes` by way of a fresh `temporary` (created as
    /// create_new does), flushed to stable storage and renamed over `rel`, so a crash leaves the
    /// old or the new content. The error names the temporary when writing it failed (it is then
    /// removed), else `rel`.
    BeneathError replace_file(const std::filesystem::path& rel,
                              const std::filesystem::path& temporary, std::string_view bytes) const;
    /// Creates every missing directory of `rel`; an existing link or non-directory on the way is
    /// an error.
    BeneathError make_dirs(const std::filesystem::path& rel) const;
    /// Removes a non-directory entry (a link is removed itself). An absent entry is not an error.
    BeneathError remove_file(const std::filesystem::path& rel) const;
    /// Removes an empty directory.
    BeneathError remove_dir(const std::filesystem::path& rel) const;
    /// Removes the directory `rel` with everything in it, following no link.
    BeneathError remove_tree(const std::filesystem::path& rel) const;
    /// Removes every empty directory below `rel`, depth first (with `including_self`, `rel` too
    /// when it ends up empty). Failures are ignored; returns whether `rel` itself was removed.
    bool prune_empty(const std::filesystem::path& rel, bool including_self) const;
    /// Renames `from` over `to`, replacing a non-directory entry there (a link is replaced, not
    /// followed).
    BeneathError rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
    /// Gives the file at `source` (a path of the launcher's own, outside this directory) a second
    /// name `rel` here, after removing a leftover non-directory entry of that name. A link at
    /// `source` is linked itself, never followed. Fails with EXDEV when the two lie on different
    /// file systems, and with the system's error where the file system has no hard links.
    BeneathError link_in(const std::filesystem::path& source,
                         const std::filesystem::path& rel) const;
    /// Forces the files `written` below this directory, and the names that lead to them, to
    /// stable storage in one batch (here: one flush of the whole file system holding it).
    std::error_code flush_to_disk(const std::vector<std::filesystem::path>& written) const;
    /// The names in the directory `rel`.
    std::vector<std::string> list(const std::filesystem::path& rel, BeneathError& error) const;
    /// Takes an exclusive lock on the file `rel`, created if needed, without waiting.
    FileLock lock(const std::filesystem::path& rel, bool& held_elsewhere,
                  BeneathError& error) const;

private:
    explicit Dir(Handle handle) : handle_(std::move(handle)) {}
    Handle handle_;
};

/// Identity of a file-system object: equal values mean the same object.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

/// The identity of the directory at `path` (links followed only with `follow_links`); nothing
/// when it cannot be read or is not a directory.
std::optional<FileId> directory_id(const std::filesystem::path& path, bool follow_links);

/// Bytes available to an unprivileged writer on the file system holding `path`.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

/// Identity of the file system holding `path`.
std::optional<std::uint64_t> file_system_id(const std::filesystem::path& path);

} // namespace brimvale::platform
