/*
 * Holds the shared file helpers: the temporary-name rule, whole-file replacement, streamed copying
 * into an open File, and close. replace_file writes all the bytes to the target's name plus
 * ".tmp", then renames that over the target through the system half.
 */
#include "core/platform/files.hpp"

#include <memory>

#include "core/platform/common/internal.hpp"

namespace brimvale::platform {

const Handle& internal::handle_of(const File& file) noexcept {
    return file.handle_;
}

std::filesystem::path replacement_temporary(const std::filesystem::path& target) {
    // The suffix is appended, not swapped for the extension: "launcher.json" becomes
    // "launcher.json.tmp".
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    return temporary;
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
    const std::filesystem::path temporary = replacement_temporary(target);
    if (auto written = write_file(temporary, bytes, true); !written) {
        return std::move(written).error();
    }
    return internal::rename_replacing(temporary, target);
}

// Appends the whole source at this file's current position. The source handle is closed by its
// Handle's destructor on every return.
Result<void> File::copy_from(const std::filesystem::path& source) {
    auto in = open_for_reading(source);
    if (!in) {
        return std::move(in).error();
    }
    // A plain read and write loop: each call's own error reaches the caller unchanged, so a full
    // disk reads as one, never as a generic I/O error.
    constexpr std::size_t buffer_size = 1024 * 1024;
    // The 1 MiB buffer is on the heap, not the stack.
    const std::unique_ptr<char[]> buffer(new char[buffer_size]);
    for (;;) {
        const auto got = in->read(buffer.get(), buffer_size);
        if (!got) {
            // Read errors get the source path added. Write errors return exactly as write_all gave
            // them.
            Error error = got.error();
            error.path = source;
            return error;
        }
        // A read of 0 bytes marks the end of the source; an empty source writes nothing.
        if (*got == 0) {
            return {};
        }
        if (auto written = write_all(buffer.get(), *got); !written) {
            return std::move(written).error();
        }
    }
}

Result<void> File::close() {
    return handle_.close();
}

} // namespace brimvale::platform
