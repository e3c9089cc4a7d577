/*
 * Turns system error codes into the layer's Reason values, gives each Reason a fixed name, and
 * holds the layer's own error category. reason_of decides by category first: an empty code is
 * other, a code of this file's category is not_regular, and any other code goes to
 * internal::native_reason. error_of derives the reason that way, while error_as keeps one the
 * caller chose. Both leave the detail text empty, so Error::message falls back to the system's
 * text.
 */
#include "core/platform/result.hpp"

#include <iterator>
#include <string>

#include "core/platform/common/internal.hpp"

namespace brimvale::platform {

namespace {

// The layer's own codes: it has one, for an entry that is not a regular file.
class PlatformCategory final : public std::error_category {
public:
    // The name identifies this category when a code is shown. Every value reads as "not a regular
    // file", since the category is used for that one condition.
    const char* name() const noexcept override { return "brimvale.platform"; }
    std::string message(int) const override { return "not a regular file"; }
};

// A single function-local instance: std::error_category objects compare by address, so reason_of
// recognises this category only because every code is built from this same object.
const PlatformCategory& platform_category() {
    static const PlatformCategory category;
    return category;
}

} // namespace

// Each Reason maps to a fixed lower-case name spelled like its enumerator, so the text never
// depends on the system's wording.
std::string_view reason_name(Reason reason) noexcept {
    switch (reason) {
    case Reason::other:
        return "other";
    case Reason::not_found:
        return "not_found";
    case Reason::exists:
        return "exists";
    case Reason::is_link:
        return "is_link";
    case Reason::not_regular:
        return "not_regular";
    case Reason::not_directory:
        return "not_directory";
    case Reason::is_directory:
        return "is_directory";
    case Reason::access_denied:
        return "access_denied";
    case Reason::in_use:
        return "in_use";
    case Reason::no_space:
        return "no_space";
    case Reason::cross_device:
        return "cross_device";
    case Reason::too_many_links:
        return "too_many_links";
    case Reason::unsupported:
        return "unsupported";
    case Reason::invalid:
        return "invalid";
    case Reason::too_large:
        return "too_large";
    }
    return "other"; // unreachable: the switch names every reason
}

// A caller-supplied detail wins over the system's text. With an empty detail, which is what
// error_of and error_as produce, the message is what error_message gives for the code.
std::string Error::message() const {
    return detail.empty() ? error_message(code) : detail;
}

// A cleared code carries no reason to look up, so it counts as other. A code of the layer's own
// category is not_regular whatever its value; every other code is classed by the system half.
Reason reason_of(const std::error_code& code) noexcept {
    if (!code) {
        return Reason::other;
    }
    if (code.category() == platform_category()) {
        return Reason::not_regular;
    }
    return internal::native_reason(code);
}

Error error_of(std::string_view operation, std::filesystem::path path, std::error_code code) {
    return {reason_of(code), operation, std::move(path), code, {}};
}

// Appends the raw value so codes with similar messages can still be told apart: a code of value 2
// reads as its message followed by " (os error 2)".
std::string error_text(const std::error_code& code) {
    return error_message(code) + " (os error " + std::to_string(code.value()) + ")";
}

namespace internal {

// The only code built in the layer's category; reason_of turns it into not_regular.
std::error_code not_regular_code() {
    return {1, platform_category()};
}

// Unlike error_of, keeps the reason the caller chose instead of deriving it from `code`.
Error error_as(Reason reason, std::string_view operation, std::filesystem::path path,
               std::error_code code) {
    return {reason, operation, std::move(path), code, {}};
}

// Maps a portable errno value to a Reason. A value missing from the table, 0 included, gives
// other.
Reason errc_reason(int value) noexcept {
    // A table rather than a switch: some values are the same number on some systems (ENOTSUP
    // and EOPNOTSUPP). A lock held elsewhere (EWOULDBLOCK) is judged where the lock is taken:
    // elsewhere the same number means a resource that ran out.
    static constexpr struct {
        std::errc code;
        Reason reason;
    } table[] = {
        {std::errc::no_such_file_or_directory, Reason::not_found},
        {std::errc::file_exists, Reason::exists},
        {std::errc::too_many_symbolic_link_levels, Reason::is_link},
        {std::errc::not_a_directory, Reason::not_directory},
        {std::errc::is_a_directory, Reason::is_directory},
        {std::errc::permission_denied, Reason::access_denied},
        {std::errc::operation_not_permitted, Reason::access_denied},
        {std::errc::device_or_resource_busy, Reason::in_use},
        {std::errc::text_file_busy, Reason::in_use},
        {std::errc::no_space_on_device, Reason::no_space},
        {std::errc::cross_device_link, Reason::cross_device},
        {std::errc::too_many_links, Reason::too_many_links},
        {std::errc::not_supported, Reason::unsupported},
        {std::errc::operation_not_supported, Reason::unsupported},
        {std::errc::function_not_supported, Reason::unsupported},
        {std::errc::invalid_argument, Reason::invalid},
        {std::errc::filename_too_long, Reason::invalid},
        {std::errc::file_too_large, Reason::too_large},
        {std::errc::value_too_large, Reason::too_large},
    };
    // A linear scan where the first match wins. ENOTSUP and EOPNOTSUPP both sit under unsupported,
    // so whichever of them matches first, the answer is the same.
    for (const auto& entry : table) {
        if (static_cast<int>(entry.code) == value) {
            return entry.reason;
        }
    }
    return Reason::other;
}

} // namespace internal

} // namespace brimvale::platform
