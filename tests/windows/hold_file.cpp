// A child for the Windows tests that stands for the running game: `hold_file READY DONE
// [FILE...]` opens each FILE the way a program that reads its data does (read and write sharing,
// no delete sharing), then writes READY and waits until DONE exists (or a minute has passed),
// closes the files, removes READY and ends. Its own image is held as long as it runs, like the
// game's executable.
#include <windows.h>

#include <shellapi.h>

#include <vector>

namespace {

bool exists(const wchar_t* path) {
    return ::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

int main() {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (args == nullptr || count < 3) {
        return 2;
    }
    std::vector<HANDLE> held;
    for (int i = 3; i < count; ++i) {
        const HANDLE file = ::CreateFileW(args[i], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return 3;
        }
        held.push_back(file);
    }
    const HANDLE ready = ::CreateFileW(args[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) {
        return 4;
    }
    ::CloseHandle(ready);
    for (int waited = 0; !exists(args[2]) && waited < 60'000; waited += 10) {
        ::Sleep(10);
    }
    for (const HANDLE file : held) {
        ::CloseHandle(file);
    }
    ::DeleteFileW(args[1]);
    ::LocalFree(args);
    return 0;
}
