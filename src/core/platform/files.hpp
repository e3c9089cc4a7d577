#pragma once

/// Files named by a path: an open File and the operations on a whole file (reading it, writing
/// it, replacing it so a crash leaves the old or the new content, its metadata). Errors name the
/// path given.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/handle.hpp"
#include "core/platform/result.hpp"

namespace brimvale::platform {

class File;

namespace internal {
/// The handle of an open file, for the layer's own files (the process topic hands it to a child).
const Handle& handle_of(const File& file) noexcept;
} // namespace internal

/// How a file is about to be read, so the system can read ahead (or not) to suit.
enum class Access { sequential, random };

/// An open file; closed when destroyed.
class File {
    friend class Dir;
    friend class MappedFile;
    friend class PendingFile;
    friend const Handle& internal::handle_of(const File& file) noexcept;

public:
    /// Opens an existing file for reading (following links: for the launcher's own files),
    /// advised for sequential reading.
    static Result<File> open_for_reading(const std::filesystem::path& path);

    /// What opening for writing does with an existing file's content.
    enum class Existing { truncate, append };
    /// Opens `path` for writing, creating it (mode 0644 on POSIX) when absent; with `append`
    /// every write goes to the end of the file.
    static Result<File> open_for_writing(const std::filesystem::path& path, Existing existing);

    /// Creates `path` as a new file for writing that only its owner may read or write (mode 0600
    /// on POSIX, from its first moment). Any existing entry, a dangling symbolic link included,
    /// is refused (`exists`).
    static Result<File> create_private(const std::filesystem::path& path);

    /// Opens an existing regular file for reading, following links. Anything else is refused
    /// (`not_regular`, whose message is "not a regular file"), a FIFO or a device without
    /// waiting for a writer.
    static Result<File> open_regular(const std::filesystem::path& path);

    File() = default;

    bool is_open() const noexcept { return handle_.is_open(); }
    /// Reads up to `size` bytes into `data`; the count read is 0 at the end of the file.
    Result<std::size_t> read(void* data, std::size_t size);
    /// Reads up to `size` bytes at `offset` into `data` without moving the file position; the
    /// count read is 0 at or past the end of the file.
    Result<std::size_t> read_at(std::uint64_t offset, void* data, std::size_t size);
    /// Writes all `size` bytes, resuming after interruptions and partial writes.
    Result<void> write_all(const void* data, std::size_t size);
    /// Tells the system how the whole file is about to be read. Only a hint: never fails.
    void advise(Access access) noexcept;
    /// The file's size now.
    Result<std::uint64_t> size() const;
    /// Asks the system to start writing the file's data to storage now, without waiting for it,
    /// so a later flush of the whole folder finds less left to do. Only a hint: never fails.
    void start_writeback() noexcept;
    /// Appends the whole content of `source`. An error in reading names `source` as its path;
    /// one in writing this file names no path.
    Result<void> copy_from(const std::filesystem::path& source);
    Result<void> sync();
    /// Lets each read permission also allow execution (r-- becomes r-x; nothing on Windows,
    /// which runs any file named .exe).
    Result<void> make_executable();
    /// Closes now, reporting an error that a deferred write surfaces only here.
    Result<void> close();

private:
    explicit File(Handle handle) : handle_(std::move(handle)) {}
    Handle handle_;
};

/// The whole content of `path`; a content longer than `max_size` bytes is refused
/// (`too_large`), and no more than that is ever held.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());

/// Creates or truncates `path` and writes `bytes`; with `durable` the data reaches stable storage
/// before the call returns.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, bool durable);

/// The temporary `replace_file` writes beside `target`: its name with ".tmp" added.
std::filesystem::path replacement_temporary(const std::filesystem::path& target);

/// Replaces `target` with `bytes` so that a crash or a power cut leaves the old or the new
/// content, never a torn file: the bytes go to `replacement_temporary(target)`, reach stable
/// storage, and the temporary is then renamed over the target. The error names the temporary
/// when writing it failed, else the target.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

/// Puts a copy of `staged` in place of `executable`, the program this process runs, by way of
/// `temporary` beside it (so nothing crosses file systems): copied, made executable, flushed and
/// renamed over the executable. The running process keeps its image. On failure the temporary
/// is removed.
Result<void> replace_running_executable(const std::filesystem::path& staged,
                                        const std::filesystem::path& executable,
                                        const std::filesystem::path& temporary);

/// Creates a new folder in `parent` under a fresh name that nobody can guess: `prefix` followed
/// by 16 random lower-case letters and digits. Only its owner may enter it (mode 0700 on POSIX,
/// from its first moment; on Windows it keeps the access rules of `parent`, which for the
/// launcher's data folder in the user's profile admit the user alone). Gives its path; the error
/// names `parent`.
Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent,
                                                 std::string_view prefix);

/// Forces the content of an existing file to stable storage.
Result<void> sync_file(const std::filesystem::path& path);

/// Forces the entries of the directory `dir` (the renames into it) to stable storage. On
/// Windows every rename is written through already, and this does nothing.
Result<void> sync_directory(const std::filesystem::path& dir);

/// Lets the owner's read permissions also allow execution (a program on POSIX needs its
/// executable bits; elsewhere this does nothing).
Result<void> make_executable(const std::filesystem::path& path);

/// Size and last-write time of a file, read in one metadata query.
struct FileMetadata {
    std::uint64_t size = 0;
    /// Whole seconds since the Unix epoch, truncated; 0 before the epoch.
    std::int64_t mtime = 0;
};

/// Metadata of `path`, following symbolic links.
Result<FileMetadata> file_metadata(const std::filesystem::path& path);

} // namespace brimvale::platform
