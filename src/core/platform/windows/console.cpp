#include "core/platform/console.hpp"

#include "core/platform/windows/native.hpp"

#include <cstdio>
#include <io.h>
#include <shellapi.h>

namespace brimvale::platform {

namespace {

bool is_console(DWORD which) {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

// Escape sequences colour text only where the console processes them; older consoles, and
// those that refuse the mode, would show them as text.
bool takes_escapes(DWORD which) {
    const HANDLE stream = ::GetStdHandle(which);
    DWORD mode = 0;
    if (::GetConsoleMode(stream, &mode) == 0) {
        return false;
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        return true;
    }
    return ::SetConsoleMode(stream, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// Whether the process was handed this standard stream. A windowed program started from a console
// without redirection has none (a null handle); one started with a pipe, a file or a console has
// it, and the C runtime's stream writes to it already.
bool handed(DWORD which) {
    const HANDLE stream = ::GetStdHandle(which);
    return stream != nullptr && stream != INVALID_HANDLE_VALUE &&
           ::GetFileType(stream) != FILE_TYPE_UNKNOWN;
}

// Points `stream` at the console the process attached to, and the standard handle too, so that
// programs it starts (the launcher's new build after a self-update) print there as well.
void reopen_on_console(std::FILE* stream, DWORD which) {
    if (std::freopen("CONOUT$", "w", stream) == nullptr) {
        return;
    }
    const intptr_t console = ::_get_osfhandle(::_fileno(stream));
    if (console != -1) {
        ::SetStdHandle(which, reinterpret_cast<HANDLE>(console));
    }
}

} // namespace

void use_parent_console() {
    const bool output = handed(STD_OUTPUT_HANDLE);
    const bool error = handed(STD_ERROR_HANDLE);
    // Started from Explorer or a shortcut there is no parent console, and nothing to print to.
    if ((output && error) || ::AttachConsole(ATTACH_PARENT_PROCESS) == 0) {
        return;
    }
    if (!output) {
        reopen_on_console(stdout, STD_OUTPUT_HANDLE);
    }
    if (!error) {
        reopen_on_console(stderr, STD_ERROR_HANDLE);
    }
}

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
        args.push_back(windows::narrow(wide[i]));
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

bool stdout_takes_escapes() {
    return takes_escapes(STD_OUTPUT_HANDLE);
}

bool stderr_takes_escapes() {
    return takes_escapes(STD_ERROR_HANDLE);
}

Utf8Console::Utf8Console() {
    // The program writes UTF-8; a console shows bytes in its output code page, which is an OEM
    // one (437, 850) unless set, so "Lokál" would read "LokÃ¡l" there.
    if (!is_console(STD_OUTPUT_HANDLE) && !is_console(STD_ERROR_HANDLE)) {
        return;
    }
    const UINT current = ::GetConsoleOutputCP();
    if (current != 0 && current != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8) != 0) {
        previous_code_page_ = current;
    }
}

Utf8Console::~Utf8Console() {
    // The console outlives the program: the programs started after it in the same window expect
    // the code page they had.
    if (previous_code_page_ != 0) {
        ::SetConsoleOutputCP(previous_code_page_);
    }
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

} // namespace brimvale::platform
