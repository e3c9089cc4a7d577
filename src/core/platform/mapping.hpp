#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "core/platform/files.hpp"
#include "core/platform/result.hpp"

namespace brimvale::platform {

/// The content of a regular file mapped read-only for the life of the object (the file may be
/// closed meanwhile). An empty file is an empty view, made without asking the system.
class MappedFile {
public:
    /// Maps the whole of `file`, a regular file open for reading (see File::open_regular);
    /// anything else is refused (`not_regular`).
    static Result<MappedFile> map(const File& file);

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

/// Asks the system to back the memory of a large buffer about to be filled with large pages where
/// it can, so that filling it takes a page fault per 2 MiB rather than per 4 KiB. Only a hint:
/// never fails, and does nothing for small buffers or where the system has no such hint.
void advise_large_pages(void* data, std::size_t size) noexcept;

} // namespace brimvale::platform
