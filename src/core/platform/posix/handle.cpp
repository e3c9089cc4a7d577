#include "core/platform/handle.hpp"

#include "core/platform/posix/native.hpp"

namespace brimvale::platform {

Result<void> Handle::close() noexcept {
    const std::intptr_t native = release();
    if (native == invalid) {
        return {};
    }
    // On Linux the descriptor is released even when close reports EINTR; it must not be closed
    // again.
    if (::close(static_cast<int>(native)) == 0 || errno == EINTR) {
        return {};
    }
    return posix::failure("close");
}

} // namespace brimvale::platform
