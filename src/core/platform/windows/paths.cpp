#include "core/platform/paths.hpp"

#include "core/platform/windows/native.hpp"

#include <knownfolders.h>
#include <shlobj.h>

namespace brimvale::platform {

Result<std::filesystem::path> local_app_data_dir() {
    wchar_t* folder = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
    Result<std::filesystem::path> path =
        error_of("known folder", {}, windows::code_of(ERROR_PATH_NOT_FOUND));
    if (SUCCEEDED(result) && folder != nullptr && folder[0] != L'\0') {
        path = std::filesystem::path(folder);
    }
    ::CoTaskMemFree(folder);
    return path;
}

Result<std::filesystem::path> current_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return windows::failure("current exe");
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string program_file_name(std::string_view stem) {
    return std::string(stem) + ".exe";
}

bool names_follow_windows_rules() noexcept {
    return true;
}

bool fits_name_limit(const std::filesystem::path& name) {
    // NTFS, exFAT and FAT's long names hold 255 UTF-16 code units per component, whatever the
    // length of the whole path; a path's native form here counts exactly those units.
    constexpr std::size_t name_max = 255;
    return name.native().size() <= name_max;
}

} // namespace brimvale::platform
