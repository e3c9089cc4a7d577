#pragma once

// What the Windows half's files share: handles, wide paths, the system's error codes and file
// information.

#include <windows.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/platform/handle.hpp"
#include "core/platform/result.hpp"

namespace brimvale::platform::windows {

inline std::error_code code_of(DWORD error) {
    return {static_cast<int>(error), std::system_category()};
}

inline std::error_code last_code() {
    return code_of(::GetLastError());
}

/// The error the system's last-error value holds now, of `operation` on `path`.
inline Error failure(std::string_view operation, std::filesystem::path path = {}) {
    return error_of(operation, std::move(path), last_code());
}

inline HANDLE as_handle(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

/// The system's handle a platform handle holds.
inline HANDLE raw(const Handle& handle) {
    return as_handle(handle.native());
}

/// Takes ownership of a handle the system returned (INVALID_HANDLE_VALUE when it failed, which
/// is the platform handle's own value of nothing open).
inline Handle owned(HANDLE handle) {
    return Handle(reinterpret_cast<std::intptr_t>(handle));
}

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

/// The form of an absolute path that passes the system's 260-character limit: "\\?\C:\..." or
/// "\\?\UNC\server\share\...". Such a path is taken literally, so it is made absolute and
/// normalised first.
std::wstring long_path(const std::filesystem::path& path);

/// Whole seconds since the Unix epoch, truncated; 0 before it.
std::int64_t unix_seconds(const FILETIME& time);

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE open_path(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                        DWORD flags) {
    return ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

/// An open entry's attributes, times, size and link count; its volume and file index are left
/// zero. Asked for by kind rather than with GetFileInformationByHandle, which also works out the
/// entry's full name and its volume's details: Wine does that by looking at every folder up to
/// the drive's root, a dozen system calls for each file of a walk over an install.
bool information(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info);

/// All of an open entry's information, its volume's serial number and file index included.
inline bool identity_information(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return ::GetFileInformationByHandle(handle, &info) != 0;
}

/// The information of an entry opened without following it. Some file systems (Wine's view of a
/// Unix symbolic link among them) open the target despite FILE_FLAG_OPEN_REPARSE_POINT yet mark
/// the entry itself as a reparse point; the entry's own attributes count too, so such a link is
/// refused like any other.
bool entry_information(HANDLE handle, const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info);

inline std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

inline bool is_reparse(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

inline bool is_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

/// Writes a whole buffer in pieces the system takes.
Result<void> write_whole(HANDLE file, const void* data, std::size_t size);

/// Renames `from` over `to` in one step; the rename reaches the disk before the call returns.
/// The error names `to`.
Result<void> move_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

/// Takes the whole-file lock of an open handle without waiting: `in_use` while another holder
/// has it. The error names `path`.
Result<void> lock_whole_file(HANDLE file, const std::filesystem::path& path);

/// An argument as CommandLineToArgvW and the C runtime read it back.
std::string quote_argument(std::string_view arg);

/// A path as CreateProcessW takes it: its plain form while that fits the classic limit (the
/// program and working directory of a process do not accept every "\\?\" form).
std::wstring process_path(const std::filesystem::path& path);

/// A started process: its handle (kept only by a caller that waits for it) and its id.
struct Started {
    Handle process;
    DWORD id = 0;
};

/// Starts a process with the given command line and standard handles (each may be null),
/// passing on exactly those handles and `extra` (null when none): no other handle of the
/// launcher reaches the child. No window or console flag is given. The error names `shown_as`.
Result<Started> start_process(const wchar_t* program, std::wstring command_line,
                              const wchar_t* directory, const std::array<HANDLE, 3>& streams,
                              const std::filesystem::path& shown_as, HANDLE extra = nullptr);

/// The process's own standard input, output and error.
std::array<HANDLE, 3> own_streams();

} // namespace brimvale::platform::windows

namespace brimvale::platform::windows {

/// Whether an open handle is a regular file: on a disk, and not a directory (`not_regular`
/// otherwise).
Result<void> check_regular(HANDLE handle, std::string_view operation);

/// The size of an open file.
Result<std::uint64_t> size_of_file(HANDLE handle);

} // namespace brimvale::platform::windows
