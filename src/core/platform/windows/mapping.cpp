#include "core/platform/mapping.hpp"

#include <limits>

#include "core/platform/windows/native.hpp"

namespace brimvale::platform {

using windows::raw;

Result<MappedFile> MappedFile::map(const File& file) {
    if (auto regular = windows::check_regular(raw(file.handle_), "map"); !regular) {
        return std::move(regular).error();
    }
    const auto size = windows::size_of_file(raw(file.handle_));
    if (!size) {
        return size.error();
    }
    if (*size > std::numeric_limits<std::size_t>::max()) {
        return error_of("map", {}, std::make_error_code(std::errc::value_too_large));
    }
    // The system cannot map an empty file.
    if (*size == 0) {
        return MappedFile();
    }
    // The view keeps the mapping object alive; its handle is not needed after the view is made.
    const HANDLE created =
        ::CreateFileMappingW(raw(file.handle_), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (created == nullptr) {
        return windows::failure("map");
    }
    const Handle mapping = windows::owned(created);
    const void* view = ::MapViewOfFile(raw(mapping), FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        return windows::failure("map");
    }
    return MappedFile(static_cast<const char*>(view), static_cast<std::size_t>(*size));
}

void MappedFile::unmap() noexcept {
    if (data_ != nullptr) {
        ::UnmapViewOfFile(data_);
    }
    data_ = nullptr;
    size_ = 0;
}

void MappedFile::advise(Access) const noexcept {
    // The system reads a mapped file ahead by itself.
}

void advise_large_pages(void*, std::size_t) noexcept {
    // Large pages need a privilege players do not have.
}

} // namespace brimvale::platform
