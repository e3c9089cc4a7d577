#include <cerrno>

#include "core/platform/common/internal.hpp"
#include "core/platform/result.hpp"

namespace brimvale::platform {

namespace internal {

const std::filesystem::path::value_type* const name_separators = "/";

Reason native_reason(const std::error_code& code) noexcept {
    // The system's codes here are errno values, whichever category carries them.
    const int value = code.value();
    if (value == EDQUOT) {
        return Reason::no_space;
    }
    return errc_reason(value);
}

} // namespace internal

std::string error_message(const std::error_code& code) {
    return code.message();
}

} // namespace brimvale::platform
