#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/platform/mapping.hpp"
#include "core/platform/pending_file.hpp"
#include "core/platform/result.hpp"

namespace brimvale::dist {

/// A regular file mapped read-only for the life of the object, advised for reading in order.
/// An empty file is an empty view.
class MappedFile {
public:
    /// Throws Failure naming the path.
    static MappedFile open(const std::filesystem::path& path);

    std::string_view bytes() const { return mapping_.bytes(); }

private:
    explicit MappedFile(platform::MappedFile mapping) : mapping_(std::move(mapping)) {}

    platform::MappedFile mapping_;
};

/// A new file under construction: a temporary beside `target` that commit() flushes to disk and
/// renames over the target. A temporary that is never committed is removed.
class PendingFile {
public:
    /// Throws Failure naming the target.
    static PendingFile create(const std::filesystem::path& target);

    const std::filesystem::path& temporary() const { return file_.temporary(); }
    void write(std::string_view bytes);
    /// Readable by everyone (a web server serves the tree), flushed, renamed into place.
    void commit();

private:
    PendingFile(std::filesystem::path target, platform::PendingFile file)
        : target_(std::move(target)), file_(std::move(file)) {}
    [[noreturn]] void fail(const platform::Error& error) const;

    std::filesystem::path target_;
    platform::PendingFile file_;
};

/// Writes `bytes` to `target` through a PendingFile.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

/// Copies `source` to `target` through a PendingFile and returns the SHA-256 of the bytes written.
std::string copy_file_hashed(const std::filesystem::path& source,
                             const std::filesystem::path& target);

/// The size of a regular file (not following a symbolic link); nothing when the path is absent
/// or is something else.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

/// The whole content of a small file; nothing when it does not exist. Throws Failure naming the
/// path when it cannot be read or exceeds `limit` bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

/// Creates `dir` with its missing parents; throws Failure naming it.
void make_directories(const std::filesystem::path& dir);

/// Flushes a directory's entries (the renames into it) to disk; throws Failure naming it.
void sync_directory(const std::filesystem::path& dir);

/// The system's text for an error.
std::string system_text(const platform::Error& error);

} // namespace brimvale::dist
