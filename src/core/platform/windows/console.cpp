#include "core/platform/console.hpp"

#include "core/platform/windows/native.hpp"

#include <shellapi.h>

namespace brimvale::platform {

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
