/*
 * Writes a file under a temporary sibling name, then renames it onto its target. create names the
 * file "." plus the target's name, ".", the tag and "-", then six random characters. It opens the
 * file with CREATE_NEW, retrying while the name is taken. commit finishes writing and then
 * renames, replacing an existing target or refusing it. The permission calls do nothing here.
 */
#include "core/platform/pending_file.hpp"

#include "core/platform/windows/native.hpp"

#include <bcrypt.h>

#include <array>

namespace brimvale::platform {

using windows::long_path;

Result<PendingFile> PendingFile::create(const std::filesystem::path& target, std::string_view tag) {
    // Names are compared without case here, so the random part uses one case only.
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // For example, target "save.dat" with tag "tmp" gives the prefix ".save.dat.tmp-".
    const std::wstring prefix =
        L"." + target.filename().native() + L"." + windows::widen(tag) + L"-";
    // Up to 100 names are tried. Only a name collision moves on to the next name, any other error
    // ends the loop at once, and 100 collisions give file_exists.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<unsigned char, 6> random{};
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, random.data(),
                                              static_cast<ULONG>(random.size()),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return error_of("create", target, std::make_error_code(std::errc::io_error));
        }
        std::wstring name = prefix;
        for (const unsigned char byte : random) {
            // Each random byte is taken modulo 36 to pick a character; sizeof alphabet counts the
            // trailing null, hence the -1.
            name.push_back(static_cast<wchar_t>(alphabet[byte % (sizeof alphabet - 1)]));
        }
        std::filesystem::path temporary = target.parent_path() / name;
        // CREATE_NEW refuses any existing name, a link included.
        File file(windows::owned(windows::open_path(
            long_path(temporary), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT)));
        if (file.is_open()) {
            return PendingFile(target, std::move(temporary), std::move(file));
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return error_of("create", target, windows::code_of(error));
        }
    }
    return error_of("create", target, std::make_error_code(std::errc::file_exists));
}

Result<void> PendingFile::copy_permissions_from(const File&) {
    // Every file here may be run; its access rules come from its folder.
    return {};
}

Result<void> PendingFile::make_readable_by_all() {
    return {};
}

Result<void> PendingFile::commit(bool durable, Existing existing) {
    if (auto written = finish_writing(durable); !written) {
        return written;
    }
    if (existing == Existing::replace) {
        if (auto moved = windows::move_replacing(temporary_, target_); !moved) {
            return moved;
        }
    } else if (::MoveFileExW(long_path(temporary_).c_str(), long_path(target_).c_str(),
                             MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD error = ::GetLastError();
        return error_of("rename", target_,
                        error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
                            ? std::make_error_code(std::errc::file_exists)
                            : windows::code_of(error));
    }
    // The temporary name is cleared only after the rename succeeds.
    temporary_.clear();
    return {};
}

} // namespace brimvale::platform
