#include "core/platform/files.hpp"

#include <limits>
#include <memory>

#include "core/platform/common/internal.hpp"
#include "core/platform/displaced_executable.hpp"
#include "core/platform/windows/native.hpp"

#include <bcrypt.h>

#include <array>

namespace brimvale::platform {

using windows::failure;
using windows::long_path;
using windows::open_path;
using windows::owned;
using windows::raw;
using windows::share_all;

namespace windows {

Result<void> check_regular(HANDLE handle, std::string_view operation) {
    const auto not_regular = [&] {
        return internal::error_as(Reason::not_regular, operation, {}, internal::not_regular_code());
    };
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        return not_regular();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!information(handle, info)) {
        return failure(operation);
    }
    if (is_directory(info.dwFileAttributes)) {
        return not_regular();
    }
    return {};
}

Result<std::uint64_t> size_of_file(HANDLE handle) {
    LARGE_INTEGER value{};
    if (::GetFileSizeEx(handle, &value) == 0) {
        return failure("stat");
    }
    return static_cast<std::uint64_t>(value.QuadPart);
}

} // namespace windows

namespace internal {

Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return windows::move_replacing(from, to);
}

void remove_quietly(const std::filesystem::path& path) noexcept {
    ::DeleteFileW(long_path(path).c_str());
}

} // namespace internal

namespace {

// Names `path` in an error that an operation on an open file gave without one.
Result<void> naming(Result<void> result, const std::filesystem::path& path) {
    if (!result) {
        Error error = std::move(result).error();
        error.path = path;
        return error;
    }
    return result;
}

} // namespace

Result<File> File::open_for_reading(const std::filesystem::path& path) {
    File file(owned(open_path(long_path(path), GENERIC_READ, share_all, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN)));
    if (!file.is_open()) {
        return failure("open", path);
    }
    return file;
}

Result<File> File::open_for_writing(const std::filesystem::path& path, Existing existing) {
    // Appending asks for append access only, so every write lands at the end of the file.
    const DWORD access = existing == Existing::append
                             ? FILE_APPEND_DATA | SYNCHRONIZE | READ_CONTROL
                             : GENERIC_WRITE;
    const DWORD disposition = existing == Existing::append ? OPEN_ALWAYS : CREATE_ALWAYS;
    File file(owned(open_path(long_path(path), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              disposition, FILE_ATTRIBUTE_NORMAL)));
    if (!file.is_open()) {
        return failure("open", path);
    }
    return file;
}

Result<File> File::create_private(const std::filesystem::path& path) {
    // CREATE_NEW refuses any existing name, a link included; the file inherits the folder's
    // access rules, which for the user's own folders admit only the user.
    File file(owned(open_path(long_path(path), GENERIC_WRITE, 0, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT)));
    if (!file.is_open()) {
        return failure("create", path);
    }
    return file;
}

Result<File> File::open_regular(const std::filesystem::path& path) {
    // Backup semantics let a directory open too, so that it is refused as not a regular file
    // rather than with a denied access.
    File file(owned(open_path(long_path(path), GENERIC_READ, share_all, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS)));
    if (!file.is_open()) {
        return failure("open", path);
    }
    if (auto regular = windows::check_regular(raw(file.handle_), "open"); !regular) {
        Error error = std::move(regular).error();
        error.path = path;
        return error;
    }
    return file;
}

Result<std::size_t> File::read(void* data, std::size_t size) {
    const DWORD chunk = size > (1U << 30) ? (1U << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    if (::ReadFile(raw(handle_), data, chunk, &n, nullptr) == 0) {
        return failure("read");
    }
    return static_cast<std::size_t>(n);
}

Result<std::size_t> File::read_at(std::uint64_t offset, void* data, std::size_t size) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
        return std::size_t{0}; // past any end a file can have; the system refuses such an offset
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = size > (1U << 30) ? (1U << 30) : static_cast<DWORD>(size);
    // A read at an offset moves a synchronous handle's position, which is put back afterwards.
    LARGE_INTEGER position{};
    const LARGE_INTEGER none{};
    if (::SetFilePointerEx(raw(handle_), none, &position, FILE_CURRENT) == 0) {
        return failure("read");
    }
    DWORD n = 0;
    const BOOL read = ::ReadFile(raw(handle_), data, chunk, &n, &at);
    const DWORD error = ::GetLastError();
    ::SetFilePointerEx(raw(handle_), position, nullptr, FILE_BEGIN);
    if (read == 0) {
        if (error == ERROR_HANDLE_EOF) {
            return std::size_t{0};
        }
        return error_of("read", {}, windows::code_of(error));
    }
    return static_cast<std::size_t>(n);
}

Result<void> File::write_all(const void* data, std::size_t size) {
    return windows::write_whole(raw(handle_), data, size);
}

void File::advise(Access) noexcept {
    // The system reads ahead by itself; files read in order are opened with
    // FILE_FLAG_SEQUENTIAL_SCAN.
}

Result<std::uint64_t> File::size() const {
    return windows::size_of_file(raw(handle_));
}

void File::start_writeback() noexcept {
    // Windows offers no call that starts writing a file back without waiting for it; its lazy
    // writer starts soon enough, and the flush before the checkpoint waits for the rest.
}

Result<void> File::sync() {
    if (::FlushFileBuffers(raw(handle_)) == 0) {
        return failure("sync");
    }
    return {};
}

Result<void> File::make_executable() {
    // Windows runs any file whose name ends in .exe; there are no execute bits.
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size) {
    const Handle file = owned(open_path(long_path(path), GENERIC_READ, share_all, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN));
    if (!file.is_open()) {
        return failure("open", path);
    }
    const auto too_large = [&] {
        return error_of("read", path, std::make_error_code(std::errc::file_too_large));
    };
    // A file that says it is too long is refused before anything is read; one that grows while
    // it is read is refused as soon as it passes the limit.
    if (::GetFileType(raw(file)) != FILE_TYPE_DISK) {
        return internal::error_as(Reason::not_regular, "read", path, internal::not_regular_code());
    }
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(raw(file), &size) != 0 &&
        static_cast<std::uint64_t>(size.QuadPart) > max_size) {
        return too_large();
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (::ReadFile(raw(file), buffer, sizeof buffer, &got, nullptr) == 0) {
            return failure("read", path);
        }
        if (got == 0) {
            return bytes;
        }
        if (got > max_size - bytes.size()) {
            return too_large();
        }
        bytes.append(buffer, got);
    }
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, bool durable) {
    Handle file =
        owned(open_path(long_path(path), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    if (!file.is_open()) {
        return failure("open", path);
    }
    if (auto written = windows::write_whole(raw(file), bytes.data(), bytes.size()); !written) {
        return naming(std::move(written), path);
    }
    if (durable && ::FlushFileBuffers(raw(file)) == 0) {
        return failure("sync", path);
    }
    return naming(file.close(), path);
}

Result<void> replace_running_executable(const std::filesystem::path& staged,
                                        const std::filesystem::path& executable,
                                        const std::filesystem::path& temporary) {
    // A running program's file can be neither overwritten nor deleted, but it can be renamed:
    // it moves aside to the "exe.old" name, which the next start deletes, and the new build
    // takes its place.
    const std::filesystem::path displaced = displaced_executable(executable);
    Result<void> result;
    if (::CopyFileW(long_path(staged).c_str(), long_path(temporary).c_str(), FALSE) == 0) {
        result = failure("copy", temporary);
    }
    if (result) {
        result = sync_file(temporary);
    }
    if (result) {
        // A leftover of an earlier replacement whose program still runs stays; the move fails.
        ::DeleteFileW(long_path(displaced).c_str());
        result = windows::move_replacing(executable, displaced);
    }
    if (result) {
        result = windows::move_replacing(temporary, executable);
        if (!result) {
            static_cast<void>(windows::move_replacing(displaced, executable));
        }
    }
    if (!result) {
        internal::remove_quietly(temporary);
    }
    return result;
}

Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent,
                                                 std::string_view prefix) {
    // Names are compared without case here, so the random part uses one case only.
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 16> random{};
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, random.data(),
                                              static_cast<ULONG>(random.size()),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return error_of("random", parent, std::make_error_code(std::errc::io_error));
        }
        std::string name(prefix);
        for (const unsigned char byte : random) {
            name.push_back(alphabet[byte % (sizeof alphabet - 1)]);
        }
        std::filesystem::path path = parent / windows::widen(name);
        // CreateDirectoryW refuses any existing name, a link included. The folder inherits the
        // access rules of `parent`, as the cache files beside it do: files made in it carry
        // them along when they move, and an owner-only rule would then lock other users of a
        // shared install folder out of the game's files.
        if (::CreateDirectoryW(long_path(path).c_str(), nullptr) != 0) {
            return path;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
            return error_of("create", parent, windows::code_of(error));
        }
    }
    return error_of("create", parent, std::make_error_code(std::errc::file_exists));
}

Result<void> sync_file(const std::filesystem::path& path) {
    // Flushing needs write access; nothing is written.
    Handle file = owned(open_path(long_path(path), GENERIC_WRITE, share_all, OPEN_EXISTING, 0));
    if (!file.is_open()) {
        return failure("open", path);
    }
    if (::FlushFileBuffers(raw(file)) == 0) {
        return failure("sync", path);
    }
    return naming(file.close(), path);
}

Result<void> sync_directory(const std::filesystem::path&) {
    // Renames are written through (MOVEFILE_WRITE_THROUGH); a folder has nothing else to flush.
    return {};
}

Result<void> make_executable(const std::filesystem::path&) {
    // Windows runs any file whose name ends in .exe; there are no execute bits.
    return {};
}

Result<FileMetadata> file_metadata(const std::filesystem::path& path) {
    const Handle file = owned(open_path(long_path(path), FILE_READ_ATTRIBUTES, share_all,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.is_open() || !windows::information(raw(file), info)) {
        return failure("stat", path);
    }
    return FileMetadata{windows::size_of(info), windows::unix_seconds(info.ftLastWriteTime)};
}

} // namespace brimvale::platform
