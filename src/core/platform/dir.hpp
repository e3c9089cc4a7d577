#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/files.hpp"
#include "core/platform/handle.hpp"
#include "core/platform/lock.hpp"
#include "core/platform/result.hpp"

namespace brimvale::platform {

struct FolderCache;
struct FolderListing;

/// What an entry is, seen without following a symbolic link.
enum class EntryType { missing, regular, directory, symlink, other };

struct EntryInfo {
    EntryType type = EntryType::missing;
    std::uint64_t size = 0;
    /// Whole seconds since the Unix epoch, truncated; 0 before the epoch.
    std::int64_t mtime = 0;
};

/// An open directory. Every operation through it names entries by a path relative to it and
/// follows no symbolic link in any component of that path (on Linux openat2 with RESOLVE_BENEATH
/// and RESOLVE_NO_SYMLINKS where the kernel has it, else a walk one component at a time with
/// O_NOFOLLOW; on Windows a walk that holds each folder open and refuses every reparse point,
/// starting below the folders earlier operations through the same Dir walked to, which stay
/// open, held against renaming, until the Dir goes: a Dir is for one operation),
/// so nothing done through it reaches outside the directory. Relative paths hold plain names only
/// (no "." or ".." components); an empty path means the directory itself. An error's path is the
/// entry concerned, relative to the directory: the link met (`is_link`), the component that is
/// not a directory, or the target itself.
class Dir {
public:
    /// Opens `path` itself; links in `path` are followed (it is the directory the caller chose).
    /// A path holding a NUL character is refused (`invalid`).
    static Result<Dir> open(const std::filesystem::path& path);

    Dir() = default;

    bool is_open() const noexcept { return handle_.is_open(); }

    /// The entry at `rel`; `missing` when it or a directory on the way is absent. A link or a
    /// non-directory on the way is an error.
    Result<EntryInfo> stat(const std::filesystem::path& rel) const;
    /// Opens a regular file for reading; a link (`is_link`), or a directory, a FIFO or a device
    /// (`not_regular`), is refused without blocking.
    Result<File> open_regular(const std::filesystem::path& rel) const;
    /// Creates a new file exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) after removing a leftover
    /// non-directory entry of the same name (never opening it).
    Result<File> create_new(const std::filesystem::path& rel) const;
    /// Replaces the file `rel` with `bytes` by way of a fresh `temporary` (created as
    /// create_new does), flushed to stable storage and renamed over `rel`, so a crash leaves the
    /// old or the new content. The error names the temporary when writing it failed (it is then
    /// removed), else `rel`.
    Result<void> replace_file(const std::filesystem::path& rel,
                              const std::filesystem::path& temporary, std::string_view bytes) const;
    /// Creates every missing directory of `rel`; an existing link or non-directory on the way is
    /// an error.
    Result<void> make_dirs(const std::filesystem::path& rel) const;
    /// Removes a non-directory entry (a link is removed itself). An absent entry is not an error.
    Result<void> remove_file(const std::filesystem::path& rel) const;
    /// Removes an empty directory.
    Result<void> remove_dir(const std::filesystem::path& rel) const;
    /// Removes the directory `rel` with everything in it, following no link.
    Result<void> remove_tree(const std::filesystem::path& rel) const;
    /// Removes every empty directory below `rel`, depth first (with `including_self`, `rel` too
    /// when it ends up empty). Failures are ignored; returns whether `rel` itself was removed.
    bool prune_empty(const std::filesystem::path& rel, bool including_self) const;
    /// Renames `from` over `to`, replacing a non-directory entry there (a link is replaced, not
    /// followed).
    Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
    /// Gives the file at `source` (a path of the launcher's own, outside this directory) a second
    /// name `rel` here, after removing a leftover non-directory entry of that name. A link at
    /// `source` is linked itself, never followed. Fails with `cross_device` when the two lie on
    /// different file systems, and with `unsupported` or `too_many_links` where the file system
    /// cannot give the file one more name.
    Result<void> link_in(const std::filesystem::path& source,
                         const std::filesystem::path& rel) const;
    /// Moves the file at `source` (a path of the launcher's own, outside this directory) to
    /// `rel` here in one rename, replacing a non-directory entry of that name (a link there is
    /// replaced, never followed). Fails with `cross_device` when the two lie on different file
    /// systems, and the caller copies instead.
    Result<void> move_in(const std::filesystem::path& source,
                         const std::filesystem::path& rel) const;
    /// Forces the files `written` below this directory, and the names that lead to them, to
    /// stable storage in one batch (on Linux one flush of the whole file system holding it).
    Result<void> flush_to_disk(const std::vector<std::filesystem::path>& written) const;
    /// Opens the directory `rel` below this one as a directory of its own, following no link on
    /// the way; `not_found` when it or a directory on the way is absent.
    Result<Dir> open_dir(const std::filesystem::path& rel) const;
    /// The names in the directory `rel`.
    Result<std::vector<std::string>> list(const std::filesystem::path& rel) const;
    /// Whether another program holds the entry `rel` so that it cannot be replaced or removed
    /// now: on Windows a file opened without delete sharing, or the image of a running program;
    /// never where an open file can be replaced (POSIX). An absent entry or a directory is not in
    /// use; a link is looked at itself.
    Result<bool> in_use(const std::filesystem::path& rel) const;
    /// Takes an exclusive lock on the file `rel`, created if needed, without waiting; `in_use`
    /// while another holder has it.
    Result<FileLock> lock(const std::filesystem::path& rel) const;

private:
    friend class FolderCursor;
    explicit Dir(Handle handle) : handle_(std::move(handle)) {}
    Handle handle_;
    // Where reaching a folder below costs a walk from the top (Windows), the folders that
    // operations through this Dir walked to stay open, held against renaming, for the next: a
    // Dir lives for one operation. Empty where the system resolves a path below in one call.
    std::shared_ptr<FolderCache> folders_;
};

/// Looks at many entries below a directory in turn, keeping the folder of the last one open: a
/// manifest lists files folder by folder, so each then costs one look instead of a walk from the
/// top down to it. Meant for one operation that looks and changes nothing: a folder it holds is
/// the one it opened, wherever that has gone since. Answers and errors are those of Dir::stat.
/// Where each look costs a trip through the system's path lookup (Windows), the folder is listed
/// once when the cursor reaches it and its entries are answered from that listing.
class FolderCursor {
public:
    explicit FolderCursor(const Dir& root) : root_(root) {}

    Result<EntryInfo> stat(const std::filesystem::path& rel);

private:
    const Dir& root_;
    std::filesystem::path folder_rel_;
    // The folder `folder_rel_` opened; not open when it could not be.
    Dir folder_;
    bool looked_ = false;
    // The opened folder's entries, where they are listed (see above).
    [[maybe_unused]] std::shared_ptr<FolderListing> listing_;
};

} // namespace brimvale::platform
