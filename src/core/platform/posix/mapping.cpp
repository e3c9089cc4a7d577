#include "core/platform/mapping.hpp"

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

} // namespace brimvale::platform
