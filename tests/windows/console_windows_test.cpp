// The console a player runs brimvale-cli in: text arrives as the characters it encodes, not as
// its UTF-8 bytes read in the console's code page, and colour either as colour or not at all.
#include "core/platform/paths.hpp"
#include "core/platform/text.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace brimvale {
namespace {

// Reads what the console shows, line after line, up to the cursor's line.
std::wstring screen_text(HANDLE screen) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(screen, &info) == 0) {
        return {};
    }
    std::wstring text(static_cast<std::size_t>(info.dwSize.X) * (info.dwCursorPosition.Y + 1),
                      L' ');
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(screen, text.data(), static_cast<DWORD>(text.size()), {0, 0},
                                  &read);
    text.resize(read);
    return text;
}

TEST(WindowsConsole, TheCliShowsUtf8AsItsCharactersAndNoRawEscapes) {
    const auto self = platform::current_executable();
    ASSERT_TRUE(self);
    const std::wstring cli = (self->parent_path() / "brimvale-cli.exe").wstring();
    // A console of this test's own for the program to write to; the test's output keeps going
    // where it went.
    const HANDLE saved[] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                            ::GetStdHandle(STD_ERROR_HANDLE)};
    ::FreeConsole();
    ASSERT_NE(::AllocConsole(), 0);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE screen =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, 0, nullptr);
    const HANDLE keyboard =
        ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      &inherit, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);
    const UINT code_page = ::GetConsoleOutputCP();
    if (code_page == 0) {
        // Wine without a display makes no working console: nothing can be shown or read back.
        ::CloseHandle(screen);
        ::CloseHandle(keyboard);
        ::FreeConsole();
        ::SetStdHandle(STD_INPUT_HANDLE, saved[0]);
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
        ::SetStdHandle(STD_ERROR_HANDLE, saved[2]);
        GTEST_SKIP() << "no console can be made here";
    }

    // An unknown command is named back on standard error, after a red "error:", and the status
    // of a usage error.
    std::wstring command = L"\"" + cli + L"\" Lok\u00e1l";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = keyboard;
    startup.hStdOutput = screen;
    startup.hStdError = screen;
    PROCESS_INFORMATION process{};
    ASSERT_NE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &process),
              0);
    ::WaitForSingleObject(process.hProcess, 120000);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);

    const std::wstring shown = screen_text(screen);
    EXPECT_EQ(status, 2u); // a usage error
    EXPECT_NE(shown.find(L"unknown command Lok\u00e1l"), std::wstring::npos)
        << platform::path_to_utf8(shown);
    EXPECT_NE(shown.find(L"error:"), std::wstring::npos) << platform::path_to_utf8(shown);
    EXPECT_EQ(shown.find(L"[1;31m"), std::wstring::npos) << platform::path_to_utf8(shown);
    EXPECT_EQ(shown.find(L'\x1b'), std::wstring::npos);
    // The console's code page is the one it had before the program ran.
    EXPECT_EQ(::GetConsoleOutputCP(), code_page);

    ::CloseHandle(screen);
    ::CloseHandle(keyboard);
    ::FreeConsole();
    ::SetStdHandle(STD_INPUT_HANDLE, saved[0]);
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
    ::SetStdHandle(STD_ERROR_HANDLE, saved[2]);
}

} // namespace
} // namespace brimvale
