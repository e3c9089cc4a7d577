/*
 * Maps a regular file read-only into memory and tunes the mapping with madvise hints. map checks
 * the descriptor with fstat, refuses anything that is not a regular file or is too large for
 * size_t, gives an empty MappedFile for a zero-length file because mmap rejects a length of zero,
 * and otherwise maps it privately. unmap releases any mapping and resets data_ and size_ to empty;
 * advise hints only when something is mapped.
 */
#include "core/platform/mapping.hpp"

#include <cstdint>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>

#include "core/platform/common/internal.hpp"
#include "core/platform/posix/native.hpp"

namespace brimvale::platform {

Result<MappedFile> MappedFile::map(const File& file) {
    struct stat info {};
    if (::fstat(posix::raw(file.handle_), &info) != 0) {
        return posix::failure("stat");
    }
    if (!S_ISREG(info.st_mode)) {
        return internal::error_as(Reason::not_regular, "map", {}, internal::not_regular_code());
    }
    // This only trips where size_t is narrower than 64 bits, such as a 5 GiB file in a 32-bit
    // build.
    if (static_cast<std::uint64_t>(info.st_size) > std::numeric_limits<std::size_t>::max()) {
        return error_of("map", {}, std::make_error_code(std::errc::value_too_large));
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) {
        return MappedFile();
    }
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, posix::raw(file.handle_), 0);
    if (data == MAP_FAILED) {
        return posix::failure("map");
    }
    return MappedFile(static_cast<const char*>(data), size);
}

void MappedFile::unmap() noexcept {
    if (data_ != nullptr) {
        ::munmap(const_cast<char*>(data_), size_);
    }
    data_ = nullptr;
    size_ = 0;
}

void MappedFile::advise(Access access) const noexcept {
    if (data_ != nullptr) {
        ::madvise(const_cast<char*>(data_), size_,
                  access == Access::sequential ? MADV_SEQUENTIAL : MADV_RANDOM);
    }
}

void advise_large_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t large_page = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // The start is rounded up and the end rounded down to 2 MiB bounds, so only whole large pages
    // inside the range get the hint. For example, start 0x1F0000 with size 0x500000 gives first
    // 0x200000 and last 0x600000 (0x6F0000 rounded down), which advises 4 MiB.
    const std::uintptr_t first = (start + large_page - 1) & ~(large_page - 1);
    const std::uintptr_t last = (start + size) & ~(large_page - 1);
    // A range that holds no whole aligned large page gives last <= first, and no call is made.
    if (last > first) {
        static_cast<void>(::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
    }
#else
    static_cast<void>(data);
    static_cast<void>(size);
#endif
}

} // namespace brimvale::platform
