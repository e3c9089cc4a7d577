/*
 * Windows helpers used by the platform code: UTF-8 and UTF-16 conversion, extended-length paths,
 * FILETIME to Unix seconds, file information gathered by kind, chunked writes and replacing
 * renames. Paths pass through long_path before any call by name. Information is rebuilt into a
 * BY_HANDLE_FILE_INFORMATION from two narrower queries.
 */
#include "core/platform/windows/native.hpp"

namespace brimvale::platform::windows {

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    // The first call, given no buffer, returns the number of UTF-16 units needed; the second
    // writes them into a string of exactly that size.
    const int size = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    // A lone surrogate (possible in a file name) becomes U+FFFD.
    const int size = static_cast<int>(text.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring long_path(const std::filesystem::path& path) {
    std::wstring text = path.native();
    // A path already in "\\?\" form is taken literally by the system, so it is returned as it is.
    if (text.starts_with(LR"(\\?\)")) {
        return text;
    }
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    // Normalising removes "." and ".." and separators become backslashes, because the system does
    // neither for a "\\?\" path. For example, "C:/games/../save" becomes "\\?\C:\save", and
    // "//srv/share/x" becomes "\\?\UNC\srv\share\x".
    text = absolute.lexically_normal().native();
    for (auto& c : text) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    if (text.starts_with(LR"(\\.\)")) {
        return text; // a device path is left as it is
    }
    if (text.starts_with(LR"(\\)")) {
        return LR"(\\?\UNC\)" + text.substr(2);
    }
    return LR"(\\?\)" + text;
}

std::int64_t unix_seconds(const FILETIME& time) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    constexpr std::uint64_t epoch = 116444736000000000ULL; // 1970-01-01 in 100 ns since 1601
    if (ticks < epoch) {
        return 0;
    }
    // Ticks are 100 ns units, so there are 10,000,000 per second; for example, epoch + 25,000,000
    // ticks gives 2 seconds.
    return static_cast<std::int64_t>((ticks - epoch) / 10000000ULL);
}

namespace {

// Splits the 64-bit count into FILETIME's low and high halves; the unsigned cast keeps the shift
// from carrying a sign bit in.
FILETIME file_time(const LARGE_INTEGER& time) {
    return {static_cast<DWORD>(time.QuadPart & 0xFFFFFFFF),
            static_cast<DWORD>(static_cast<std::uint64_t>(time.QuadPart) >> 32)};
}

} // namespace

bool information(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) == 0 ||
        ::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) == 0) {
        return false;
    }
    info = {};
    info.dwFileAttributes = basic.FileAttributes;
    info.ftCreationTime = file_time(basic.CreationTime);
    info.ftLastAccessTime = file_time(basic.LastAccessTime);
    info.ftLastWriteTime = file_time(basic.LastWriteTime);
    const auto size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    // The size is split the same way: 5 GiB (0x140000000) gives a high part of 1 and a low part of
    // 0x40000000.
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    info.nNumberOfLinks = standard.NumberOfLinks;
    return true;
}

bool entry_information(HANDLE handle, const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    if (!information(handle, info)) {
        return false;
    }
    // Only the reparse bit is taken from the lookup by name; if that lookup fails, the attributes
    // read through the handle stand unchanged.
    const DWORD own = ::GetFileAttributesW(path.c_str());
    if (own != INVALID_FILE_ATTRIBUTES) {
        info.dwFileAttributes |= own & FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return true;
}

Result<void> write_whole(HANDLE file, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // Each chunk is at most 1 GiB, which fits WriteFile's DWORD count, and a partial write
        // advances by what was written. For example, 3 GiB + 5 bytes goes as three 1 GiB writes
        // and then 5 bytes.
        const DWORD chunk = size > (1U << 30) ? (1U << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (::WriteFile(file, bytes, chunk, &written, nullptr) == 0) {
            return failure("write");
        }
        bytes += written;
        size -= written;
    }
    return {};
}

Result<void> move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Both names go through long_path, so the rename also works for paths past the 260-character
    // limit.
    if (::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        return failure("rename", to);
    }
    return {};
}

} // namespace brimvale::platform::windows
