#include "core/platform/platform.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/model/digest.hpp"
#include "core/platform/displaced_executable.hpp"

namespace brimvale::platform {

namespace {

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::error_code code_of(DWORD error) {
    return {static_cast<int>(error), std::system_category()};
}

HANDLE as_handle(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

std::intptr_t as_native(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

// The system's handle a platform handle holds.
HANDLE raw(const Handle& handle) {
    return as_handle(handle.native());
}

// Takes ownership of a handle the system returned (INVALID_HANDLE_VALUE when it failed, which is
// the platform handle's own value of nothing open).
Handle owned(HANDLE handle) {
    return Handle(as_native(handle));
}

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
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

// The form of an absolute path that passes the system's 260-character limit: "\\?\C:\..." or
// "\\?\UNC\server\share\...". Such a path is taken literally, so it is made absolute and
// normalised first.
std::wstring long_path(const std::filesystem::path& path) {
    std::wstring text = path.native();
    if (text.starts_with(LR"(\\?\)")) {
        return text;
    }
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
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

// Whole seconds since the Unix epoch, truncated; 0 before it.
std::int64_t unix_seconds(const FILETIME& time) {
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    constexpr std::uint64_t epoch = 116444736000000000ULL; // 1970-01-01 in 100 ns since 1601
    if (ticks < epoch) {
        return 0;
    }
    return static_cast<std::int64_t>((ticks - epoch) / 10000000ULL);
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_path(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags) {
    return ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

bool information(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return ::GetFileInformationByHandle(handle, &info) != 0;
}

// The information of an entry opened without following it. Some file systems (Wine's view of a
// Unix symbolic link among them) open the target despite FILE_FLAG_OPEN_REPARSE_POINT yet mark
// the entry itself as a reparse point; the entry's own attributes count too, so such a link is
// refused like any other.
bool entry_information(HANDLE handle, const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    if (!information(handle, info)) {
        return false;
    }
    const DWORD own = ::GetFileAttributesW(path.c_str());
    if (own != INVALID_FILE_ATTRIBUTES) {
        info.dwFileAttributes |= own & FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return true;
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool not_found(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

} // namespace

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        static_cast<void>(close());
        native_ = other.release();
    }
    return *this;
}

Handle::~Handle() {
    static_cast<void>(close());
}

std::error_code Handle::close() noexcept {
    const std::intptr_t native = release();
    if (native == invalid) {
        return {};
    }
    return ::CloseHandle(as_handle(native)) != 0 ? std::error_code() : last_error();
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(widen(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    // Every UTF-16 unit is kept: a lone surrogate, which a Windows name may hold, is written as
    // its own three-byte form. That is not UTF-8, so the name is refused where UTF-8 is required
    // (a record written to disk) and shown with replacement characters, as a name that is not
    // UTF-8 is on Linux, instead of turning silently into another name.
    const std::wstring& text = path.native();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string error_message(const std::error_code& ec) {
    if (ec.category() != std::system_category()) {
        return ec.message();
    }
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
        nullptr);
    if (length == 0 || buffer == nullptr) {
        return "unknown error";
    }
    std::wstring text(buffer, length);
    ::LocalFree(buffer);
    // The system's messages end in a line break.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
        text.pop_back();
    }
    return narrow(text);
}

std::optional<std::filesystem::path> local_app_data_dir() {
    wchar_t* folder = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
    std::optional<std::filesystem::path> path;
    if (SUCCEEDED(result) && folder != nullptr && folder[0] != L'\0') {
        path = std::filesystem::path(folder);
    }
    ::CoTaskMemFree(folder);
    return path;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size) {
    const Handle file = owned(open_path(long_path(path), GENERIC_READ, share_all, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN));
    if (!file.is_open()) {
        return std::nullopt;
    }
    // A file that says it is too long is refused before anything is read; one that grows while
    // it is read is refused as soon as it passes the limit.
    LARGE_INTEGER size{};
    if (::GetFileType(raw(file)) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    if (::GetFileSizeEx(raw(file), &size) != 0 &&
        static_cast<std::uint64_t>(size.QuadPart) > max_size) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (::ReadFile(raw(file), buffer, sizeof buffer, &got, nullptr) == 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return bytes;
        }
        if (got > max_size - bytes.size()) {
            return std::nullopt;
        }
        bytes.append(buffer, got);
    }
}

namespace {

std::error_code write_whole(HANDLE file, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = size > (1U << 30) ? (1U << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (::WriteFile(file, bytes, chunk, &written, nullptr) == 0) {
            return last_error();
        }
        bytes += written;
        size -= written;
    }
    return {};
}

} // namespace

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes,
                           bool durable) {
    Handle file =
        owned(open_path(long_path(path), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    if (!file.is_open()) {
        return last_error();
    }
    if (const auto error = write_whole(raw(file), bytes.data(), bytes.size())) {
        return error;
    }
    if (durable && ::FlushFileBuffers(raw(file)) == 0) {
        return last_error();
    }
    return file.close();
}

std::filesystem::path replacement_temporary(const std::filesystem::path& target) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    return temporary;
}

namespace {

// Renames `from` over `to` in one step; the rename reaches the disk before the call returns.
std::error_code move_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0
               ? std::error_code()
               : last_error();
}

} // namespace

ReplaceError replace_file(const std::filesystem::path& target, std::string_view bytes) {
    const std::filesystem::path temporary = replacement_temporary(target);
    if (const std::error_code ec = write_file(temporary, bytes, true)) {
        return {ReplaceError::Step::write, ec};
    }
    if (const std::error_code ec = move_replacing(temporary, target)) {
        return {ReplaceError::Step::rename, ec};
    }
    return {};
}

std::error_code replace_running_executable(const std::filesystem::path& staged,
                                           const std::filesystem::path& executable,
                                           const std::filesystem::path& temporary) {
    // A running program's file can be neither overwritten nor deleted, but it can be renamed:
    // it moves aside to the "exe.old" name, which the next start deletes, and the new build
    // takes its place.
    const std::filesystem::path displaced = displaced_executable(executable);
    std::error_code ec;
    if (::CopyFileW(long_path(staged).c_str(), long_path(temporary).c_str(), FALSE) == 0) {
        ec = last_error();
    }
    if (!ec) {
        ec = sync_file(temporary);
    }
    if (!ec) {
        // A leftover of an earlier replacement whose program still runs stays; the move fails.
        ::DeleteFileW(long_path(displaced).c_str());
        ec = move_replacing(executable, displaced);
    }
    if (!ec) {
        ec = move_replacing(temporary, executable);
        if (ec) {
            static_cast<void>(move_replacing(displaced, executable));
        }
    }
    if (ec) {
        ::DeleteFileW(long_path(temporary).c_str());
    }
    return ec;
}

std::error_code sync_file(const std::filesystem::path& path) {
    // Flushing needs write access; nothing is written.
    Handle file = owned(open_path(long_path(path), GENERIC_WRITE, share_all, OPEN_EXISTING, 0));
    if (!file.is_open()) {
        return last_error();
    }
    if (::FlushFileBuffers(raw(file)) == 0) {
        return last_error();
    }
    return file.close();
}

std::optional<FileMetadata> file_metadata(const std::filesystem::path& path) {
    const Handle file = owned(open_path(long_path(path), FILE_READ_ATTRIBUTES, share_all,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.is_open() || !information(raw(file), info)) {
        return std::nullopt;
    }
    return FileMetadata{size_of(info), unix_seconds(info.ftLastWriteTime)};
}

std::string program_file_name(std::string_view stem) {
    return std::string(stem) + ".exe";
}

namespace {

std::string quote_argument(std::string_view arg) {
    // The rules CommandLineToArgvW and the C runtime read back: an argument without blanks or
    // quotes stands as it is; otherwise it is quoted, each quote escaped with a backslash, and
    // the backslashes before a quote (or before the closing quote) doubled.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

// A path as CreateProcessW takes it: its plain form while that fits the classic limit (the
// program and working directory of a process do not accept every "\\?\" form).
std::wstring process_path(const std::filesystem::path& path) {
    std::wstring text = long_path(path);
    if (text.size() < MAX_PATH + 4 && text.starts_with(LR"(\\?\)") &&
        !text.starts_with(LR"(\\?\UNC\)")) {
        text.erase(0, 4);
    }
    return text;
}

// A started process: its handle (kept only by a caller that waits for it) and its id.
struct Started {
    Handle process;
    DWORD id = 0;
};

// Starts a process with the given command line and standard handles (each may be null), passing
// on exactly those handles: no other handle of the launcher reaches the child. No window or
// console flag is given.
Started start_process(const wchar_t* program, std::wstring command_line, const wchar_t* directory,
                      const std::array<HANDLE, 3>& streams) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // Inheritable duplicates of the streams, closed here once the child holds its own.
    std::vector<Handle> inherited;
    std::vector<HANDLE> list;
    HANDLE standard[3] = {};
    for (int i = 0; i < 3; ++i) {
        HANDLE copy = nullptr;
        if (streams[i] != nullptr && streams[i] != INVALID_HANDLE_VALUE &&
            ::DuplicateHandle(::GetCurrentProcess(), streams[i], ::GetCurrentProcess(), &copy, 0,
                              TRUE, DUPLICATE_SAME_ACCESS) != 0) {
            inherited.push_back(owned(copy));
            list.push_back(copy);
            standard[i] = copy;
        }
    }
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = standard[0];
    startup.StartupInfo.hStdOutput = standard[1];
    startup.StartupInfo.hStdError = standard[2];

    SIZE_T attributes_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
    const std::unique_ptr<char[]> attributes_buffer(new char[attributes_size]);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_buffer.get());
    if (::InitializeProcThreadAttributeList(attributes, 1, 0, &attributes_size) == 0) {
        throw std::system_error(last_error(), "process attributes");
    }
    const bool have_list =
        !list.empty() &&
        ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                    list.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
    startup.lpAttributeList = have_list ? attributes : nullptr;

    PROCESS_INFORMATION process{};
    const BOOL started =
        ::CreateProcessW(program, command_line.data(), nullptr, nullptr, have_list ? TRUE : FALSE,
                         have_list ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, directory,
                         reinterpret_cast<STARTUPINFOW*>(&startup), &process);
    const auto error = last_error();
    ::DeleteProcThreadAttributeList(attributes);
    if (started == 0) {
        throw std::system_error(error, "CreateProcessW");
    }
    ::CloseHandle(process.hThread);
    return {owned(process.hProcess), process.dwProcessId};
}

// The command line of `program` with `args`. The program's own name is always quoted: a path
// holds no quote, and its backslashes are read literally there.
std::wstring command_line_of(const std::wstring& program, const std::vector<std::string>& args,
                             std::size_t first) {
    std::wstring line = L"\"" + program + L"\"";
    for (std::size_t i = first; i < args.size(); ++i) {
        line += L" " + widen(quote_argument(args[i]));
    }
    return line;
}

std::array<HANDLE, 3> own_streams() {
    return {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
            ::GetStdHandle(STD_ERROR_HANDLE)};
}

// Reads a pipe to its end.
void drain(HANDLE pipe, std::string& into) {
    char buffer[16 * 1024];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
        into.append(buffer, got);
    }
}

} // namespace

unsigned long start_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::filesystem::path& working_dir) {
    const std::wstring program_text = process_path(program);
    const std::wstring directory = process_path(working_dir);
    const Started started =
        start_process(program_text.c_str(), command_line_of(program_text, args, 0),
                      directory.c_str(), own_streams());
    return started.id;
}

CapturedRun run_captured(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "exec");
    }
    HANDLE pipes[2][2] = {};
    for (auto& pipe : pipes) {
        if (::CreatePipe(&pipe[0], &pipe[1], nullptr, 0) == 0) {
            const auto ec = last_error();
            for (auto& made : pipes) {
                for (const HANDLE end : made) {
                    if (end != nullptr) {
                        ::CloseHandle(end);
                    }
                }
            }
            throw std::system_error(ec, "pipe");
        }
    }
    const Handle out_read = owned(pipes[0][0]);
    Handle out_write = owned(pipes[0][1]);
    const Handle err_read = owned(pipes[1][0]);
    Handle err_write = owned(pipes[1][1]);

    const std::wstring program = process_path(path_from_utf8(argv[0]));
    const std::array<HANDLE, 3> streams = {::GetStdHandle(STD_INPUT_HANDLE), raw(out_write),
                                           raw(err_write)};
    const Started started =
        start_process(program.c_str(), command_line_of(program, argv, 1), nullptr, streams);
    // Only the child holds the writing ends now, so the reads end when it does.
    static_cast<void>(out_write.close());
    static_cast<void>(err_write.close());

    CapturedRun run;
    std::thread errors([&] { drain(raw(err_read), run.standard_error); });
    drain(raw(out_read), run.standard_output);
    errors.join();
    DWORD exit_code = 0;
    if (::WaitForSingleObject(raw(started.process), INFINITE) != WAIT_OBJECT_0 ||
        ::GetExitCodeProcess(raw(started.process), &exit_code) == 0) {
        throw std::system_error(last_error(), "wait");
    }
    run.exit_code = exit_code;
    return run;
}

void open_in_file_manager(const std::filesystem::path& dir) {
    // "explorer" is found through the system's program search, with the folder as its only
    // argument.
    std::wstring command_line =
        L"explorer " + widen(quote_argument(path_to_utf8(process_path(dir))));
    try {
        start_process(nullptr, std::move(command_line), nullptr, own_streams());
    } catch (const std::system_error& error) {
        throw std::runtime_error(error_message(error.code()));
    }
}

std::filesystem::path current_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw std::system_error(last_error(), "current exe");
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::error_code make_executable(const std::filesystem::path&) {
    // Windows runs any file whose name ends in .exe; there are no execute bits.
    return {};
}

namespace {

// Takes the whole-file lock on an open handle without waiting.
bool lock_whole_file(HANDLE file, bool& held_elsewhere, std::error_code& ec) {
    OVERLAPPED at{};
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &at) != 0) {
        return true;
    }
    const DWORD error = ::GetLastError();
    held_elsewhere = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
    ec = code_of(error);
    return false;
}

} // namespace

FileLock FileLock::try_acquire(const std::filesystem::path& path, bool& held_elsewhere) {
    held_elsewhere = false;
    FileLock lock;
    Handle file = owned(open_path(long_path(path), GENERIC_READ | GENERIC_WRITE, share_all,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    std::error_code ec;
    if (file.is_open() && lock_whole_file(raw(file), held_elsewhere, ec)) {
        lock.handle_ = std::move(file);
    }
    return lock;
}

namespace {

BeneathError system_error_at(std::error_code code, std::filesystem::path at) {
    return {BeneathError::Reason::system, code, std::move(at)};
}

BeneathError generic_error_at(std::errc code, std::filesystem::path at) {
    return {BeneathError::Reason::system, std::make_error_code(code), std::move(at)};
}

BeneathError symlink_at(std::filesystem::path at) {
    return {BeneathError::Reason::symlink,
            std::make_error_code(std::errc::too_many_symbolic_link_levels), std::move(at)};
}

BeneathError not_regular_at(std::filesystem::path at) {
    return {BeneathError::Reason::not_regular, std::make_error_code(std::errc::invalid_argument),
            std::move(at)};
}

bool is_reparse(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_directory(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

EntryType type_of(DWORD attributes) {
    // Every reparse point (a symbolic link, a junction, a mount point) counts as a link: none is
    // followed inside a directory the launcher guards.
    if (is_reparse(attributes)) {
        return EntryType::symlink;
    }
    return is_directory(attributes) ? EntryType::directory : EntryType::regular;
}

// The plain names of a relative path. A component that could step out of the directory ("..",
// a root, a drive, a stream name) makes the path invalid.
bool split(const std::filesystem::path& rel, std::vector<std::wstring>& out) {
    if (rel.has_root_name() || rel.has_root_directory()) {
        return false;
    }
    for (const auto& part : rel) {
        const std::wstring& name = part.native();
        if (name.empty() || name == L".") {
            continue;
        }
        if (name == L".." || name.find_first_of(L"\\/:") != std::wstring::npos) {
            return false;
        }
        out.push_back(name);
    }
    return true;
}

std::filesystem::path joined(const std::vector<std::wstring>& names, std::size_t count) {
    std::filesystem::path out;
    for (std::size_t i = 0; i < count; ++i) {
        out /= names[i];
    }
    return out;
}

// The current full path of an open directory, in the "\\?\" form.
bool path_of(HANDLE dir, std::wstring& out) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            dir, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (length == 0) {
            return false;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            out = long_path(std::filesystem::path(buffer));
            while (out.size() > 1 && out.back() == L'\\') {
                out.pop_back();
            }
            return true;
        }
        buffer.resize(length + 1);
    }
}

// Opens the entry at `path` itself, never a reparse point's target.
HANDLE open_entry(const std::wstring& path, DWORD access, DWORD share) {
    return open_path(path, access, share, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

// The directories on the way to an entry, each held open without FILE_SHARE_DELETE while an
// operation runs: none of them can be renamed, removed or replaced by a link in the meantime.
struct Walk {
    std::vector<Handle> held;
    std::wstring path; // the full path of the last directory reached
};

// Walks from the directory `root` through the first `count` names, refusing every reparse point
// and non-directory on the way; with `create`, missing directories are made.
bool walk(HANDLE root, const std::vector<std::wstring>& names, std::size_t count, bool create,
          Walk& out, BeneathError& error) {
    if (!path_of(root, out.path)) {
        error = system_error_at(last_error(), {});
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::wstring next = out.path + L"\\" + names[i];
        constexpr DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
        constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        Handle dir = owned(open_entry(next, access, share));
        if (!dir.is_open() && create && not_found(::GetLastError())) {
            if (::CreateDirectoryW(next.c_str(), nullptr) == 0 &&
                ::GetLastError() != ERROR_ALREADY_EXISTS) {
                error = system_error_at(last_error(), joined(names, i + 1));
                return false;
            }
            dir = owned(open_entry(next, access, share));
        }
        if (!dir.is_open()) {
            error = system_error_at(last_error(), joined(names, i + 1));
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!entry_information(raw(dir), next, info)) {
            error = system_error_at(last_error(), joined(names, i + 1));
            return false;
        }
        if (is_reparse(info.dwFileAttributes)) {
            error = symlink_at(joined(names, i + 1));
            return false;
        }
        if (!is_directory(info.dwFileAttributes)) {
            error = generic_error_at(std::errc::not_a_directory, joined(names, i + 1));
            return false;
        }
        out.held.push_back(std::move(dir));
        out.path = next;
    }
    return true;
}

// The directory holding the entry `rel` names, held open, and the entry's own path.
struct Leaf {
    Walk parent;
    std::wstring path;
    std::filesystem::path rel;
};

bool open_leaf(HANDLE root, const std::filesystem::path& rel, Leaf& leaf, BeneathError& error) {
    std::vector<std::wstring> names;
    if (!split(rel, names) || names.empty()) {
        error = generic_error_at(std::errc::invalid_argument, rel);
        return false;
    }
    leaf.rel = joined(names, names.size());
    if (!walk(root, names, names.size() - 1, false, leaf.parent, error)) {
        return false;
    }
    leaf.path = leaf.parent.path + L"\\" + names.back();
    return true;
}

// What the entry at `path` is, without following it; `missing` when absent.
bool entry_info(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info, bool& missing,
                std::error_code& ec) {
    missing = false;
    const Handle entry = owned(open_entry(path, FILE_READ_ATTRIBUTES, share_all));
    if (!entry.is_open()) {
        const DWORD error = ::GetLastError();
        missing = not_found(error);
        ec = code_of(error);
        return false;
    }
    if (!entry_information(raw(entry), path, info)) {
        ec = last_error();
        return false;
    }
    return true;
}

// Deletes a file or a link, clearing a read-only attribute that would stand in the way.
bool delete_entry(const std::wstring& path, DWORD attributes) {
    if (is_directory(attributes)) {
        // A directory link goes, not its target; Wine removes its Unix links as files.
        return ::RemoveDirectoryW(path.c_str()) != 0 ||
               (is_reparse(attributes) && ::DeleteFileW(path.c_str()) != 0);
    }
    if (::DeleteFileW(path.c_str()) != 0) {
        return true;
    }
    if (::GetLastError() == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
        if (::DeleteFileW(path.c_str()) != 0) {
            return true;
        }
        ::SetLastError(ERROR_ACCESS_DENIED);
    }
    return false;
}

struct Found {
    std::wstring name;
    DWORD attributes = 0;
};

std::vector<Found> entries_in(const std::wstring& dir, std::error_code& ec) {
    std::vector<Found> found;
    WIN32_FIND_DATAW data{};
    const std::wstring pattern = dir + L"\\*";
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                             FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
            ec = last_error();
        }
        return found;
    }
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") {
            found.push_back({std::wstring(name), data.dwFileAttributes});
        }
    } while (::FindNextFileW(search, &data) != 0);
    if (::GetLastError() != ERROR_NO_MORE_FILES) {
        ec = last_error();
    }
    ::FindClose(search);
    return found;
}

// Opens the directory at `path` to work inside it, held against renaming; a reparse point or a
// non-directory there is refused.
bool hold_directory(const std::wstring& path, Handle& held, BeneathError& error,
                    const std::filesystem::path& at) {
    held = owned(open_entry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!held.is_open() || !entry_information(raw(held), path, info)) {
        error = system_error_at(last_error(), at);
        return false;
    }
    if (is_reparse(info.dwFileAttributes)) {
        error = symlink_at(at);
        return false;
    }
    if (!is_directory(info.dwFileAttributes)) {
        error = generic_error_at(std::errc::not_a_directory, at);
        return false;
    }
    return true;
}

// Empties the directory at `path` following no reparse point; the first failure is returned,
// the rest is still tried.
// Deletes a file of a tree that is being removed whole. A file another program holds open (with
// delete sharing, as the update lock is held) only disappears when it is closed, and until then
// its directory cannot be removed; so it is first moved out of the tree into `parking` and
// deleted there.
bool delete_tree_entry(const std::wstring& path, DWORD attributes, const std::wstring& parking) {
    if (!parking.empty() && (!is_directory(attributes) || is_reparse(attributes))) {
        static std::atomic<unsigned> parked{0};
        const std::wstring moved = parking + L"\\.brimvale-deleted-" +
                                   std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(parked.fetch_add(1));
        if (::MoveFileExW(path.c_str(), moved.c_str(), 0) != 0) {
            if (delete_entry(moved, attributes)) {
                return true;
            }
            const DWORD error = ::GetLastError();
            ::MoveFileExW(moved.c_str(), path.c_str(), 0); // back where it was
            ::SetLastError(error);
            return false;
        }
    }
    return delete_entry(path, attributes);
}

BeneathError clear_directory(const std::wstring& path, const std::filesystem::path& at,
                             const std::wstring& parking = {}) {
    BeneathError first;
    Handle held;
    if (!hold_directory(path, held, first, at)) {
        return first;
    }
    const auto note = [&first](BeneathError error) {
        if (!first) {
            first = std::move(error);
        }
    };
    std::error_code ec;
    for (const auto& entry : entries_in(path, ec)) {
        const std::wstring child = path + L"\\" + entry.name;
        if (is_directory(entry.attributes) && !is_reparse(entry.attributes)) {
            if (auto error = clear_directory(child, at / entry.name, parking)) {
                note(std::move(error));
                continue;
            }
        }
        if (!delete_tree_entry(child, entry.attributes, parking)) {
            note(system_error_at(last_error(), at / entry.name));
        }
    }
    if (ec) {
        note(system_error_at(ec, at));
    }
    return first;
}

void prune_directory(const std::wstring& path) {
    Handle held;
    BeneathError ignored;
    if (!hold_directory(path, held, ignored, {})) {
        return;
    }
    std::error_code ec;
    for (const auto& entry : entries_in(path, ec)) {
        if (!is_directory(entry.attributes) || is_reparse(entry.attributes)) {
            continue; // not a directory, or a link: neither is pruned
        }
        const std::wstring child = path + L"\\" + entry.name;
        prune_directory(child);
        ::RemoveDirectoryW(child.c_str()); // fails, as intended, unless empty
    }
}

} // namespace

File File::open_for_reading(const std::filesystem::path& path, std::error_code& ec) {
    File file(owned(open_path(long_path(path), GENERIC_READ, share_all, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN)));
    ec = file.is_open() ? std::error_code() : last_error();
    return file;
}

File File::open_for_writing(const std::filesystem::path& path, Existing existing,
                            std::error_code& ec) {
    // Appending asks for append access only, so every write lands at the end of the file.
    const DWORD access = existing == Existing::append
                             ? FILE_APPEND_DATA | SYNCHRONIZE | READ_CONTROL
                             : GENERIC_WRITE;
    const DWORD disposition = existing == Existing::append ? OPEN_ALWAYS : CREATE_ALWAYS;
    File file(owned(open_path(long_path(path), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              disposition, FILE_ATTRIBUTE_NORMAL)));
    ec = file.is_open() ? std::error_code() : last_error();
    return file;
}

File File::create_private(const std::filesystem::path& path, std::error_code& ec) {
    // CREATE_NEW refuses any existing name, a link included; the file inherits the folder's
    // access rules, which for the user's own folders admit only the user.
    File file(owned(open_path(long_path(path), GENERIC_WRITE, 0, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT)));
    ec = file.is_open() ? std::error_code() : last_error();
    return file;
}

std::error_code File::read(void* data, std::size_t size, std::size_t& got) {
    const DWORD chunk = size > (1U << 30) ? (1U << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    if (::ReadFile(raw(handle_), data, chunk, &n, nullptr) == 0) {
        got = 0;
        return last_error();
    }
    got = n;
    return {};
}

std::error_code File::read_at(std::uint64_t offset, void* data, std::size_t size,
                              std::size_t& got) {
    got = 0;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
        return {}; // past any end a file can have; the system refuses such an offset
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = size > (1U << 30) ? (1U << 30) : static_cast<DWORD>(size);
    // A read at an offset moves a synchronous handle's position, which is put back afterwards.
    LARGE_INTEGER position{};
    const LARGE_INTEGER none{};
    if (::SetFilePointerEx(raw(handle_), none, &position, FILE_CURRENT) == 0) {
        return last_error();
    }
    DWORD n = 0;
    const BOOL read = ::ReadFile(raw(handle_), data, chunk, &n, &at);
    const DWORD error = ::GetLastError();
    ::SetFilePointerEx(raw(handle_), position, nullptr, FILE_BEGIN);
    if (read == 0) {
        return error == ERROR_HANDLE_EOF ? std::error_code() : code_of(error);
    }
    got = n;
    return {};
}

std::error_code File::write_all(const void* data, std::size_t size) {
    return write_whole(raw(handle_), data, size);
}

void File::advise(Access) noexcept {
    // The system reads ahead by itself; files read in order are opened with
    // FILE_FLAG_SEQUENTIAL_SCAN.
}

void File::start_writeback() noexcept {
    // Windows offers no call that starts writing a file back without waiting for it; its lazy
    // writer starts soon enough, and the flush before the checkpoint waits for the rest.
}

std::error_code File::copy_from(const std::filesystem::path& source, bool& source_failed) {
    source_failed = true;
    std::error_code ec;
    File in = open_for_reading(source, ec);
    if (ec) {
        return ec;
    }
    constexpr std::size_t buffer_size = 1024 * 1024;
    const std::unique_ptr<char[]> buffer(new char[buffer_size]);
    for (;;) {
        std::size_t got = 0;
        source_failed = true;
        if (const auto error = in.read(buffer.get(), buffer_size, got)) {
            return error;
        }
        if (got == 0) {
            return {};
        }
        source_failed = false;
        if (const auto error = write_all(buffer.get(), got)) {
            return error;
        }
    }
}

std::error_code File::sync() {
    return ::FlushFileBuffers(raw(handle_)) != 0 ? std::error_code() : last_error();
}

std::error_code File::make_executable() {
    return {};
}

std::error_code File::close() {
    return handle_.close();
}

namespace {

// The platform's own errors.
class PlatformCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "brimvale.platform"; }
    std::string message(int) const override { return "not a regular file"; }
};

// Whether an open handle is a regular file: on a disk, and not a directory.
std::error_code check_regular(HANDLE handle) {
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        return not_regular_file_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!information(handle, info)) {
        return last_error();
    }
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? not_regular_file_error()
                                                                   : std::error_code();
}

std::error_code size_of_file(HANDLE handle, std::uint64_t& size) {
    LARGE_INTEGER value{};
    if (::GetFileSizeEx(handle, &value) == 0) {
        size = 0;
        return last_error();
    }
    size = static_cast<std::uint64_t>(value.QuadPart);
    return {};
}

} // namespace

std::error_code not_regular_file_error() {
    static const PlatformCategory category;
    return {1, category};
}

bool is_missing(const std::error_code& ec) {
    return (ec.category() == std::system_category() && not_found(static_cast<DWORD>(ec.value()))) ||
           ec == std::errc::no_such_file_or_directory;
}

File File::open_regular(const std::filesystem::path& path, std::error_code& ec) {
    // Backup semantics let a directory open too, so that it is refused as not a regular file
    // rather than with a denied access.
    File file(owned(open_path(long_path(path), GENERIC_READ, share_all, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS)));
    if (!file.is_open()) {
        ec = last_error();
        return {};
    }
    if ((ec = check_regular(raw(file.handle_)))) {
        return {};
    }
    return file;
}

std::error_code File::size(std::uint64_t& size) const {
    return size_of_file(raw(handle_), size);
}

MappedFile MappedFile::map(const File& file, std::error_code& ec) {
    std::uint64_t size = 0;
    if ((ec = check_regular(raw(file.handle_))) || (ec = size_of_file(raw(file.handle_), size))) {
        return {};
    }
    if (size > std::numeric_limits<std::size_t>::max()) {
        ec = std::make_error_code(std::errc::value_too_large);
        return {};
    }
    // The system cannot map an empty file.
    if (size == 0) {
        return {};
    }
    // The view keeps the mapping object alive; its handle is not needed after the view is made.
    const HANDLE created =
        ::CreateFileMappingW(raw(file.handle_), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (created == nullptr) {
        ec = last_error();
        return {};
    }
    const Handle mapping = owned(created);
    const void* view = ::MapViewOfFile(raw(mapping), FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        ec = last_error();
        return {};
    }
    return MappedFile(static_cast<const char*>(view), static_cast<std::size_t>(size));
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    unmap();
}

void MappedFile::unmap() noexcept {
    if (data_ != nullptr) {
        ::UnmapViewOfFile(data_);
    }
    data_ = nullptr;
    size_ = 0;
}

void MappedFile::advise(Access) const noexcept {
    // The system reads a mapped file ahead by itself.
}

PendingFile PendingFile::create(const std::filesystem::path& target, std::string_view tag,
                                std::error_code& ec) {
    // Names are compared without case here, so the random part uses one case only.
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const std::wstring prefix = L"." + target.filename().native() + L"." + widen(tag) + L"-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 6> random{};
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, random.data(),
                                              static_cast<ULONG>(random.size()),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            ec = std::make_error_code(std::errc::io_error);
            return {};
        }
        std::wstring name = prefix;
        for (const unsigned char byte : random) {
            name.push_back(static_cast<wchar_t>(alphabet[byte % (sizeof alphabet - 1)]));
        }
        std::filesystem::path temporary = target.parent_path() / name;
        // CREATE_NEW refuses any existing name, a link included.
        File file(owned(open_path(long_path(temporary), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT)));
        if (file.is_open()) {
            ec = {};
            return PendingFile(target, std::move(temporary), std::move(file));
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            ec = code_of(error);
            return {};
        }
    }
    ec = std::make_error_code(std::errc::file_exists);
    return {};
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temporary_ = std::exchange(other.temporary_, {});
        file_ = std::move(other.file_);
    }
    return *this;
}

PendingFile::~PendingFile() {
    discard();
}

void PendingFile::discard() noexcept {
    if (!temporary_.empty()) {
        // Best effort: whoever gave up on the file reports its own failure. An open file cannot
        // be deleted here, so it is closed first.
        static_cast<void>(file_.close());
        ::DeleteFileW(long_path(temporary_).c_str());
        temporary_.clear();
    }
}

std::error_code PendingFile::write(const void* data, std::size_t size) {
    return file_.write_all(data, size);
}

std::error_code PendingFile::copy_permissions_from(const File&) {
    // Every file here may be run; its access rules come from its folder.
    return {};
}

std::error_code PendingFile::make_readable_by_all() {
    return {};
}

std::error_code PendingFile::commit(bool durable, Existing existing) {
    if (durable) {
        if (const std::error_code ec = file_.sync()) {
            return ec;
        }
    }
    if (const std::error_code ec = file_.close()) {
        return ec;
    }
    if (existing == Existing::replace) {
        if (const std::error_code ec = move_replacing(temporary_, target_)) {
            return ec;
        }
    } else if (::MoveFileExW(long_path(temporary_).c_str(), long_path(target_).c_str(),
                             MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD error = ::GetLastError();
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
                   ? std::make_error_code(std::errc::file_exists)
                   : code_of(error);
    }
    temporary_.clear();
    return {};
}

std::error_code sync_directory(const std::filesystem::path&) {
    // Renames are written through (MOVEFILE_WRITE_THROUGH); a folder has nothing else to flush.
    return {};
}

Dir Dir::open(const std::filesystem::path& path, std::error_code& ec) {
    // The system would read a path with a NUL as the shorter path before it: another folder.
    if (path.native().find(L'\0') != std::wstring::npos) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    Handle dir = owned(open_path(long_path(path), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 share_all, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!dir.is_open() || !information(raw(dir), info)) {
        ec = last_error();
        return {};
    }
    if (!is_directory(info.dwFileAttributes)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return {};
    }
    ec = {};
    return Dir(std::move(dir));
}

EntryInfo Dir::stat(const std::filesystem::path& rel, BeneathError& error) const {
    error = {};
    BY_HANDLE_FILE_INFORMATION info{};
    std::vector<std::wstring> names;
    if (split(rel, names) && names.empty()) {
        if (!information(raw(handle_), info)) {
            error = system_error_at(last_error(), {});
            return {};
        }
        return {type_of(info.dwFileAttributes), size_of(info), unix_seconds(info.ftLastWriteTime)};
    }
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, leaf, error)) {
        if (error.reason == BeneathError::Reason::system &&
            error.code.category() == std::system_category() &&
            not_found(static_cast<DWORD>(error.code.value()))) {
            error = {};
        }
        return {};
    }
    bool missing = false;
    std::error_code ec;
    if (!entry_info(leaf.path, info, missing, ec)) {
        if (!missing) {
            error = system_error_at(ec, leaf.rel);
        }
        return {};
    }
    return {type_of(info.dwFileAttributes), size_of(info), unix_seconds(info.ftLastWriteTime)};
}

File Dir::open_regular(const std::filesystem::path& rel, BeneathError& error) const {
    error = {};
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, leaf, error)) {
        return {};
    }
    // The entry itself is opened, never a reparse point's target, and looked at before any
    // byte is read.
    Handle file = owned(open_path(leaf.path, GENERIC_READ, share_all, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                      FILE_FLAG_SEQUENTIAL_SCAN));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.is_open() || !entry_information(raw(file), leaf.path, info)) {
        error = system_error_at(last_error(), leaf.rel);
        return {};
    }
    if (is_reparse(info.dwFileAttributes)) {
        error = symlink_at(leaf.rel);
        return {};
    }
    if (is_directory(info.dwFileAttributes) || ::GetFileType(raw(file)) != FILE_TYPE_DISK) {
        error = not_regular_at(leaf.rel);
        return {};
    }
    return File(std::move(file));
}

File Dir::create_new(const std::filesystem::path& rel, BeneathError& error) const {
    error = {};
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, leaf, error)) {
        return {};
    }
    // A leftover of the same name (a file, a link, anything but a directory) is removed, never
    // opened.
    BY_HANDLE_FILE_INFORMATION info{};
    bool missing = false;
    std::error_code ec;
    if (entry_info(leaf.path, info, missing, ec)) {
        if (is_directory(info.dwFileAttributes) && !is_reparse(info.dwFileAttributes)) {
            error = generic_error_at(std::errc::is_a_directory, leaf.rel);
            return {};
        }
        if (!delete_entry(leaf.path, info.dwFileAttributes)) {
            error = system_error_at(last_error(), leaf.rel);
            return {};
        }
    } else if (!missing) {
        error = system_error_at(ec, leaf.rel);
        return {};
    }
    File file(owned(open_path(leaf.path, GENERIC_READ | GENERIC_WRITE, share_all, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT)));
    if (!file.is_open()) {
        error = system_error_at(last_error(), leaf.rel);
    }
    return file;
}

BeneathError Dir::replace_file(const std::filesystem::path& rel,
                               const std::filesystem::path& temporary,
                               std::string_view bytes) const {
    BeneathError error;
    File file = create_new(temporary, error);
    if (error) {
        return error;
    }
    std::error_code write_error = file.write_all(bytes.data(), bytes.size());
    if (!write_error) {
        write_error = file.sync();
    }
    if (!write_error) {
        write_error = file.close();
    }
    if (write_error) {
        static_cast<void>(remove_file(temporary));
        return {BeneathError::Reason::system, write_error, temporary};
    }
    return rename(temporary, rel);
}

BeneathError Dir::make_dirs(const std::filesystem::path& rel) const {
    BeneathError error;
    std::vector<std::wstring> names;
    if (!split(rel, names)) {
        return generic_error_at(std::errc::invalid_argument, rel);
    }
    Walk walked;
    walk(raw(handle_), names, names.size(), true, walked, error);
    return error;
}

BeneathError Dir::remove_file(const std::filesystem::path& rel) const {
    BeneathError error;
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, leaf, error)) {
        if (error.reason == BeneathError::Reason::system &&
            error.code.category() == std::system_category() &&
            not_found(static_cast<DWORD>(error.code.value()))) {
            error = {};
        }
        return error;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool missing = false;
    std::error_code ec;
    if (!entry_info(leaf.path, info, missing, ec)) {
        return missing ? BeneathError{} : system_error_at(ec, leaf.rel);
    }
    if (is_directory(info.dwFileAttributes) && !is_reparse(info.dwFileAttributes)) {
        return generic_error_at(std::errc::is_a_directory, leaf.rel);
    }
    if (!delete_entry(leaf.path, info.dwFileAttributes) && !not_found(::GetLastError())) {
        return system_error_at(last_error(), leaf.rel);
    }
    return {};
}

BeneathError Dir::remove_dir(const std::filesystem::path& rel) const {
    BeneathError error;
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, leaf, error)) {
        return error;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool missing = false;
    std::error_code ec;
    if (!entry_info(leaf.path, info, missing, ec)) {
        return system_error_at(ec, leaf.rel);
    }
    if (is_reparse(info.dwFileAttributes) || !is_directory(info.dwFileAttributes)) {
        return generic_error_at(std::errc::not_a_directory, leaf.rel);
    }
    if (::RemoveDirectoryW(leaf.path.c_str()) == 0) {
        return system_error_at(last_error(), leaf.rel);
    }
    return {};
}

BeneathError Dir::remove_tree(const std::filesystem::path& rel) const {
    BeneathError error;
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, leaf, error)) {
        return error;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool missing = false;
    std::error_code ec;
    if (!entry_info(leaf.path, info, missing, ec)) {
        return missing ? BeneathError{} : system_error_at(ec, leaf.rel);
    }
    if (is_reparse(info.dwFileAttributes) || !is_directory(info.dwFileAttributes)) {
        // A link or a file in the directory's place: only the entry itself goes.
        if (!delete_entry(leaf.path, info.dwFileAttributes)) {
            return system_error_at(last_error(), leaf.rel);
        }
        return {};
    }
    const std::wstring parking = leaf.path.substr(0, leaf.path.find_last_of(L'\\'));
    if (auto failure = clear_directory(leaf.path, leaf.rel, parking)) {
        return failure;
    }
    if (::RemoveDirectoryW(leaf.path.c_str()) == 0) {
        return system_error_at(last_error(), leaf.rel);
    }
    return {};
}

bool Dir::prune_empty(const std::filesystem::path& rel, bool including_self) const {
    std::vector<std::wstring> names;
    if (!split(rel, names)) {
        return false;
    }
    BeneathError error;
    {
        Walk walked;
        if (!walk(raw(handle_), names, names.size(), false, walked, error)) {
            return false;
        }
        // The walk holds the directory itself too; its contents are pruned through its path.
        prune_directory(walked.path);
    }
    if (!including_self || names.empty()) {
        return false;
    }
    Leaf leaf;
    return open_leaf(raw(handle_), rel, leaf, error) && ::RemoveDirectoryW(leaf.path.c_str()) != 0;
}

BeneathError Dir::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    BeneathError error;
    Leaf source;
    Leaf target;
    if (!open_leaf(raw(handle_), from, source, error) ||
        !open_leaf(raw(handle_), to, target, error)) {
        return error;
    }
    // The target is replaced in one step, and the rename reaches the disk before the call returns.
    if (::MoveFileExW(source.path.c_str(), target.path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        error = system_error_at(last_error(), target.rel);
    }
    return error;
}

BeneathError Dir::link_in(const std::filesystem::path& source,
                          const std::filesystem::path& rel) const {
    if (BeneathError error = remove_file(rel)) {
        return error;
    }
    BeneathError error;
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, leaf, error)) {
        return error;
    }
    // A hard link names the same file; the caller's open of the new name refuses a link that
    // was found at `source`.
    if (::CreateHardLinkW(leaf.path.c_str(), long_path(source).c_str(), nullptr) == 0) {
        const DWORD failure = ::GetLastError();
        // Different volumes: the same answer the caller expects from any system.
        error = failure == ERROR_NOT_SAME_DEVICE
                    ? generic_error_at(std::errc::cross_device_link, leaf.rel)
                    : system_error_at(code_of(failure), leaf.rel);
    }
    return error;
}

std::error_code Dir::flush_to_disk(const std::vector<std::filesystem::path>& written) const {
    // Windows has no flush of a whole volume for an ordinary user: each file is flushed; the
    // renames that put them in place were written through already.
    for (const auto& rel : written) {
        BeneathError error;
        Leaf leaf;
        if (!open_leaf(raw(handle_), rel, leaf, error)) {
            return error.code ? error.code : std::make_error_code(std::errc::invalid_argument);
        }
        if (const std::error_code ec = sync_file(std::filesystem::path(leaf.path))) {
            return ec;
        }
    }
    return {};
}

std::vector<std::string> Dir::list(const std::filesystem::path& rel, BeneathError& error) const {
    error = {};
    std::vector<std::wstring> names;
    if (!split(rel, names)) {
        error = generic_error_at(std::errc::invalid_argument, rel);
        return {};
    }
    Walk walked;
    if (!walk(raw(handle_), names, names.size(), false, walked, error)) {
        return {};
    }
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& entry : entries_in(walked.path, ec)) {
        found.push_back(narrow(entry.name));
    }
    if (ec) {
        error = system_error_at(ec, rel);
    }
    return found;
}

FileLock Dir::lock(const std::filesystem::path& rel, bool& held_elsewhere,
                   BeneathError& error) const {
    held_elsewhere = false;
    error = {};
    FileLock lock;
    Leaf leaf;
    if (!open_leaf(raw(handle_), rel, leaf, error)) {
        return lock;
    }
    const auto open_lock_file = [&leaf] {
        return owned(open_path(leaf.path, GENERIC_READ | GENERIC_WRITE, share_all, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
    };
    Handle file = open_lock_file();
    BY_HANDLE_FILE_INFORMATION info{};
    if (file.is_open() && entry_information(raw(file), leaf.path, info) &&
        is_reparse(info.dwFileAttributes)) {
        // A link planted under the lock file's name is no lock file: it goes, unfollowed.
        static_cast<void>(file.close());
        if (delete_entry(leaf.path, info.dwFileAttributes)) {
            file = open_lock_file();
        } else {
            error = symlink_at(leaf.rel);
            return lock;
        }
    }
    if (!file.is_open()) {
        error = system_error_at(last_error(), leaf.rel);
        return lock;
    }
    std::error_code ec;
    if (!lock_whole_file(raw(file), held_elsewhere, ec)) {
        if (!held_elsewhere) {
            error = system_error_at(ec, leaf.rel);
        }
        return lock;
    }
    lock.handle_ = std::move(file);
    return lock;
}

namespace {

std::optional<BY_HANDLE_FILE_INFORMATION> info_at(const std::filesystem::path& path,
                                                  bool follow_links) {
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const std::wstring own = long_path(path);
    const Handle entry =
        owned(open_path(own, FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING, flags));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry.is_open() || !(follow_links ? information(raw(entry), info)
                                           : entry_information(raw(entry), own, info))) {
        return std::nullopt;
    }
    return info;
}

} // namespace

std::optional<FileId> directory_id(const std::filesystem::path& path, bool follow_links) {
    const auto info = info_at(path, follow_links);
    if (!info || !is_directory(info->dwFileAttributes) ||
        (!follow_links && is_reparse(info->dwFileAttributes))) {
        return std::nullopt;
    }
    return FileId{info->dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow};
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
    ULARGE_INTEGER available{};
    std::wstring dir = long_path(path);
    if (!dir.ends_with(L'\\')) {
        dir.push_back(L'\\');
    }
    if (::GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr) == 0) {
        return std::nullopt;
    }
    return available.QuadPart;
}

std::optional<std::uint64_t> file_system_id(const std::filesystem::path& path) {
    const auto info = info_at(path, true);
    if (!info) {
        return std::nullopt;
    }
    return info->dwVolumeSerialNumber;
}

namespace {

bool is_console(DWORD which) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

} // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        // Only when memory runs out: the ANSI arguments are better than none.
        return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc)
                        : std::vector<std::string>();
    }
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        args.push_back(narrow(wide[i]));
    }
    ::LocalFree(wide);
    return args;
}

bool stdin_is_terminal() {
    return is_console(STD_INPUT_HANDLE);
}

bool stdout_is_terminal() {
    return is_console(STD_OUTPUT_HANDLE);
}

bool stderr_is_terminal() {
    return is_console(STD_ERROR_HANDLE);
}

std::optional<unsigned> terminal_columns() {
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (::GetConsoleScreenBufferInfo(::GetStdHandle(which), &info) != 0) {
            const int columns = info.srWindow.Right - info.srWindow.Left + 1;
            if (columns > 0) {
                return static_cast<unsigned>(columns);
            }
        }
    }
    return std::nullopt;
}

namespace {

std::atomic<std::atomic<bool>*> interrupt_flag{nullptr};
std::atomic<int> interrupts{0};

BOOL WINAPI on_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    if (interrupts.fetch_add(1) > 0) {
        ::ExitProcess(130);
    }
    if (std::atomic<bool>* flag = interrupt_flag.load()) {
        flag->store(true);
    }
    return TRUE;
}

} // namespace

void raise_flag_on_interrupt(std::atomic<bool>& flag) {
    interrupt_flag.store(&flag);
    ::SetConsoleCtrlHandler(on_interrupt, TRUE);
}

// SHA-256 of core/model/digest.hpp through CNG, the system's own hashing: no cryptographic
// library has to be built for Windows.
namespace {

[[noreturn]] void digest_failed() {
    throw std::runtime_error("SHA-256 digest failed");
}

BCRYPT_ALG_HANDLE sha256_provider() {
    // Opened once and kept for the life of the process; a provider is safe to share between
    // threads.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        return BCRYPT_SUCCESS(
                   ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
                   ? opened
                   : nullptr;
    }();
    return provider;
}

} // namespace
} // namespace brimvale::platform

namespace brimvale {

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) {
            ::BCryptDestroyHash(hash);
        }
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    const BCRYPT_ALG_HANDLE provider = platform::sha256_provider();
    if (provider == nullptr ||
        !BCRYPT_SUCCESS(::BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
}

void Sha256::update(const void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (size > 0) {
        const ULONG chunk = size > (1U << 30) ? (1U << 30) : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash, bytes, chunk, 0))) {
            platform::digest_failed();
        }
        bytes += chunk;
        size -= chunk;
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest.data(),
                                           static_cast<ULONG>(digest.size()), 0))) {
        platform::digest_failed();
    }
    return digest;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

} // namespace brimvale

namespace brimvale::platform {

std::string_view patch_tool_remedy() {
    // The applier is one of this project's own targets, built beside the launcher.
    return "build the hpatchz target before running";
}

} // namespace brimvale::platform
