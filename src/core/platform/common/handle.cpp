/*
 * Move assignment and destruction close the native handle held so far and ignore any close error.
 * Self-assignment changes nothing.
 */
#include "core/platform/handle.hpp"

namespace brimvale::platform {

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        static_cast<void>(close());
        native_ = other.release();
    }
    return *this;
}

Handle::~Handle() {
    static_cast<void>(close());
}

} // namespace brimvale::platform
