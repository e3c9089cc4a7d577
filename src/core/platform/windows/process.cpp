#include "core/platform/process.hpp"

#include <memory>
#include <thread>

#include "core/platform/text.hpp"
#include "core/platform/windows/native.hpp"

namespace brimvale::platform {

using windows::raw;

namespace windows {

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

std::wstring process_path(const std::filesystem::path& path) {
    std::wstring text = long_path(path);
    if (text.size() < MAX_PATH + 4 && text.starts_with(LR"(\\?\)") &&
        !text.starts_with(LR"(\\?\UNC\)")) {
        text.erase(0, 4);
    }
    return text;
}

Result<Started> start_process(const wchar_t* program, std::wstring command_line,
                              const wchar_t* directory, const std::array<HANDLE, 3>& streams,
                              const std::filesystem::path& shown_as, HANDLE extra) {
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
    if (extra != nullptr) {
        HANDLE copy = nullptr;
        if (::DuplicateHandle(::GetCurrentProcess(), extra, ::GetCurrentProcess(), &copy, 0, TRUE,
                              DUPLICATE_SAME_ACCESS) == 0) {
            return failure("process handles", shown_as);
        }
        inherited.push_back(owned(copy));
        list.push_back(copy);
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
        return failure("process attributes", shown_as);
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
    const auto error = last_code();
    ::DeleteProcThreadAttributeList(attributes);
    if (started == 0) {
        return error_of("CreateProcessW", shown_as, error);
    }
    ::CloseHandle(process.hThread);
    return Started{owned(process.hProcess), process.dwProcessId};
}

std::array<HANDLE, 3> own_streams() {
    return {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
            ::GetStdHandle(STD_ERROR_HANDLE)};
}

} // namespace windows

namespace {

// The command line of `program` with `args`. The program's own name is always quoted: a path
// holds no quote, and its backslashes are read literally there.
std::wstring command_line_of(const std::wstring& program, const std::vector<std::string>& args,
                             std::size_t first) {
    std::wstring line = L"\"" + program + L"\"";
    for (std::size_t i = first; i < args.size(); ++i) {
        line += L" " + windows::widen(windows::quote_argument(args[i]));
    }
    return line;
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

Result<unsigned long> start_detached(const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& working_dir) {
    const std::wstring program_text = windows::process_path(program);
    const std::wstring directory = windows::process_path(working_dir);
    auto started =
        windows::start_process(program_text.c_str(), command_line_of(program_text, args, 0),
                               directory.c_str(), windows::own_streams(), program);
    if (!started) {
        return std::move(started).error();
    }
    return static_cast<unsigned long>(started->id);
}

Result<CapturedRun> run_captured(const std::vector<std::string>& argv, const File* inherited) {
    if (argv.empty()) {
        return error_of("exec", {}, std::make_error_code(std::errc::invalid_argument));
    }
    const std::filesystem::path shown_as = path_from_utf8(argv[0]);
    HANDLE pipes[2][2] = {};
    for (auto& pipe : pipes) {
        if (::CreatePipe(&pipe[0], &pipe[1], nullptr, 0) == 0) {
            Error error = windows::failure("pipe", shown_as);
            for (auto& made : pipes) {
                for (const HANDLE end : made) {
                    if (end != nullptr) {
                        ::CloseHandle(end);
                    }
                }
            }
            return error;
        }
    }
    const Handle out_read = windows::owned(pipes[0][0]);
    Handle out_write = windows::owned(pipes[0][1]);
    const Handle err_read = windows::owned(pipes[1][0]);
    Handle err_write = windows::owned(pipes[1][1]);

    const std::wstring program = windows::process_path(shown_as);
    const std::array<HANDLE, 3> streams = {::GetStdHandle(STD_INPUT_HANDLE), raw(out_write),
                                           raw(err_write)};
    const HANDLE extra = inherited != nullptr ? raw(internal::handle_of(*inherited)) : nullptr;
    auto started = windows::start_process(program.c_str(), command_line_of(program, argv, 1),
                                          nullptr, streams, shown_as, extra);
    // Only the child holds the writing ends now, so the reads end when it does.
    static_cast<void>(out_write.close());
    static_cast<void>(err_write.close());
    if (!started) {
        return std::move(started).error();
    }

    CapturedRun run;
    std::thread errors([&] { drain(raw(err_read), run.standard_error); });
    drain(raw(out_read), run.standard_output);
    errors.join();
    DWORD exit_code = 0;
    if (::WaitForSingleObject(raw(started->process), INFINITE) != WAIT_OBJECT_0 ||
        ::GetExitCodeProcess(raw(started->process), &exit_code) == 0) {
        return windows::failure("wait", shown_as);
    }
    run.exit_code = exit_code;
    return run;
}

std::optional<std::string> inherited_file_name(const File&) {
    // A Windows program receives an inherited handle as a number and opens files by name only:
    // no name leads to an open handle the way /proc/self/fd/N does on Linux. The one name a
    // handle can give (GetFinalPathNameByHandleW) is its path, which the child would walk again
    // through folders that may have been swapped for links since. So the caller hands the
    // program a private copy of the file instead, read through the handle it holds.
    return std::nullopt;
}

} // namespace brimvale::platform
