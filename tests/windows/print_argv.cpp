// A child for the Windows tests: prints, as one JSON object on standard output, the arguments
// CommandLineToArgvW reads from its command line (after its own name) and its working directory.
// With BRIMVALE_ARGV_FILE set it writes the same object to that file, for a start that keeps no
// pipe to it.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

int main() {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (args == nullptr) {
        return 2;
    }
    std::string json = "{\"argv\":[";
    for (int i = 1; i < count; ++i) {
        json += (i > 1 ? "," : "") + json_string(utf8(args[i]));
    }
    ::LocalFree(args);
    wchar_t cwd[32768];
    ::GetCurrentDirectoryW(32768, cwd);
    json += "],\"cwd\":" + json_string(utf8(cwd)) + "}";
    std::fputs(json.c_str(), stdout);
    wchar_t file[32768];
    if (::GetEnvironmentVariableW(L"BRIMVALE_ARGV_FILE", file, 32768) > 0) {
        const std::wstring temporary = std::wstring(file) + L".tmp";
        std::ofstream(temporary.c_str(), std::ios::binary) << json;
        ::MoveFileExW(temporary.c_str(), file, MOVEFILE_REPLACE_EXISTING);
    }
    // With BRIMVALE_ARGV_WAIT set it keeps running until that file exists (at most a minute),
    // as a program that is replaced while it runs.
    wchar_t wait_for[32768];
    if (::GetEnvironmentVariableW(L"BRIMVALE_ARGV_WAIT", wait_for, 32768) > 0) {
        for (int i = 0; i < 1200 && ::GetFileAttributesW(wait_for) == INVALID_FILE_ATTRIBUTES;
             ++i) {
            ::Sleep(50);
        }
    }
    return 0;
}
