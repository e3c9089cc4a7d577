#pragma once

// What the POSIX half's files share: descriptors, errno and the one write loop.

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "core/platform/handle.hpp"
#include "core/platform/result.hpp"

namespace brimvale::platform::posix {

inline std::error_code code_of(int value) {
    return {value, std::generic_category()};
}

inline std::error_code last_code() {
    return code_of(errno);
}

/// The error errno holds now, of `operation` on `path`.
inline Error failure(std::string_view operation, std::filesystem::path path = {}) {
    return error_of(operation, std::move(path), last_code());
}

/// The descriptor a handle holds.
inline int raw(const Handle& handle) {
    return static_cast<int>(handle.native());
}

/// Writes a whole buffer, resuming after interruptions and partial writes.
inline Result<void> write_all_to(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure("write");
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

} // namespace brimvale::platform::posix

namespace brimvale::platform::posix {

/// Takes the exclusive lock of the open file `fd` without waiting: `in_use` while another holder
/// has it. The error names `path`.
Result<void> lock_whole_file(int fd, const std::filesystem::path& path);

} // namespace brimvale::platform::posix
