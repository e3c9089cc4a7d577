#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/platform/files.hpp"
#include "core/platform/result.hpp"

namespace brimvale::platform {

/// A new content for `target`, written to a temporary beside it and put in the target's place
/// only by commit(), so a failure at any point leaves the target as it was. The content is
/// streamed: it need not fit in memory. A temporary that is not committed is removed when the
/// object is destroyed.
class PendingFile {
public:
    /// Creates the temporary exclusively (no existing entry, not even a link, is ever opened)
    /// under a fresh random name in the target's folder: a dot, the target's file name, a dot,
    /// `tag`, a dash and six random characters.
    static Result<PendingFile> create(const std::filesystem::path& target, std::string_view tag);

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
    Result<void> write(const void* data, std::size_t size);
    /// Gives the new file the permission bits of `model` without its set-id bits, so a new
    /// version of an executable stays executable (on POSIX; on Windows nothing to do).
    Result<void> copy_permissions_from(const File& model);
    /// Lets everyone read the new file (mode 0644 on POSIX; on Windows it keeps the access rules
    /// of its folder).
    Result<void> make_readable_by_all();

    /// What commit() does with an entry already at the target.
    enum class Existing { replace, refuse };
    /// With `durable` the content first reaches stable storage; the temporary is then closed and
    /// renamed to the target: over an existing file with `replace`; with `refuse` an existing
    /// entry stays and the commit fails (`exists`). On failure the temporary is left to the
    /// destructor, which removes it.
    Result<void> commit(bool durable, Existing existing);

private:
    PendingFile(std::filesystem::path target, std::filesystem::path temporary, File file)
        : target_(std::move(target)), temporary_(std::move(temporary)), file_(std::move(file)) {}
    /// Closes and removes the temporary unless it was committed.
    void discard() noexcept;
    /// The first step of commit() on every system: the content reaches stable storage when
    /// `durable`, then the temporary is closed.
    Result<void> finish_writing(bool durable);

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    File file_;
};

} // namespace brimvale::platform
