/*
 * Turns Windows system error codes into the platform's portable Reason values and into readable
 * text. Codes from any other category go elsewhere: native_reason hands their value to
 * errc_reason, and error_message uses the category's own message.
 */
#include "core/platform/common/internal.hpp"
#include "core/platform/result.hpp"
#include "core/platform/windows/native.hpp"

namespace brimvale::platform {

namespace internal {

// Backslash, forward slash and the drive colon, as wide characters to match the path's value_type.
const std::filesystem::path::value_type* const name_separators = L"\\/:";

namespace {

// Codes the system has that mingw-w64's headers do not name.
constexpr DWORD stopped_on_symlink = 681;   // ERROR_STOPPED_ON_SYMLINK
constexpr DWORD disk_quota_exceeded = 1295; // ERROR_DISK_QUOTA_EXCEEDED

} // namespace

// Several system codes fold into one Reason, so a missing file and a missing folder both give
// not_found; any code not listed gives other.
Reason native_reason(const std::error_code& code) noexcept {
    if (code.category() != std::system_category()) {
        return errc_reason(code.value());
    }
    switch (static_cast<DWORD>(code.value())) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return Reason::not_found;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return Reason::exists;
    case stopped_on_symlink:
    case ERROR_CANT_RESOLVE_FILENAME:
        return Reason::is_link;
    case ERROR_DIRECTORY:
        return Reason::not_directory;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
        return Reason::access_denied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return Reason::in_use;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case disk_quota_exceeded:
        return Reason::no_space;
    case ERROR_NOT_SAME_DEVICE:
        return Reason::cross_device;
    case ERROR_TOO_MANY_LINKS:
        return Reason::too_many_links;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
        return Reason::unsupported;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
        return Reason::invalid;
    case ERROR_FILE_TOO_LARGE:
        return Reason::too_large;
    default:
        return Reason::other;
    }
}

} // namespace internal

std::string error_message(const std::error_code& code) {
    if (code.category() != std::system_category()) {
        return code.message();
    }
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text itself and stores its
    // pointer through the address of `buffer`, which is why that address is passed cast as the
    // buffer argument.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
        nullptr);
    // A zero length means the system has no text for this code.
    if (length == 0 || buffer == nullptr) {
        return "unknown error";
    }
    // The text is copied out before LocalFree releases the system's buffer.
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    // The system's messages end in a line break.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
        text.pop_back();
    }
    // Converts the wide text to the narrow string that callers take.
    return windows::narrow(text);
}

} // namespace brimvale::platform
