/*
 * Closes the system handle that release() hands back; a handle holding `invalid` closes
 * successfully with nothing to do.
 */
#include "core/platform/handle.hpp"

#include "core/platform/windows/native.hpp"

namespace brimvale::platform {

Result<void> Handle::close() noexcept {
    const std::intptr_t native = release();
    if (native == invalid) {
        return {};
    }
    if (::CloseHandle(windows::as_handle(native)) == 0) {
        return windows::failure("close");
    }
    return {};
}

} // namespace brimvale::platform
