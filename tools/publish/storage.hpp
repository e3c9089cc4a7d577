#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::dist {

/// A file mapped read-only for the life of the object. An empty file is an empty view.
class MappedFile {
public:
    /// Throws Failure naming the path.
    static MappedFile open(const std::filesystem::path& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}

    void* data_ = nullptr;
    std::size_t size_ = 0;
};

/// A new file under construction: a temporary beside `target` that commit() flushes to disk and
/// renames over the target. A temporary that is never committed is removed.
class PendingFile {
public:
    /// Throws Failure naming the target.
    static PendingFile create(const std::filesystem::path& target);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();

    const std::filesystem::path& temporary() const { return temp_; }
    void write(std::string_view bytes);
    /// Readable by everyone (a web server serves the tree), flushed, renamed into place.
    void commit();

private:
    PendingFile(std::filesystem::path target, std::filesystem::path temp, int fd)
        : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
    [[noreturn]] void fail(int error) const;

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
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

/// The system's text for an errno value.
std::string system_text(int error);

} // namespace brimvale::dist
