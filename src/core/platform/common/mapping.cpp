/*
 * Move assignment unmaps the current view, then takes the other's pointer and size. The source is
 * left null with size 0.
 */
#include "core/platform/mapping.hpp"

namespace brimvale::platform {

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    unmap();
}

} // namespace brimvale::platform
