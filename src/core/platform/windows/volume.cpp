/*
 * Reads a path's Windows identity record through an open handle and turns it into identifiers.
 * `info_at` opens the path, optionally without following a reparse point, and fills the record.
 * `directory_id` uses it to build a FileId from the volume serial and the 64-bit file index,
 * refusing anything that is not a plain directory. `file_system_id` returns the volume serial
 * alone.
 */
#include "core/platform/volume.hpp"

#include "core/platform/windows/native.hpp"

namespace brimvale::platform {

namespace {

Result<BY_HANDLE_FILE_INFORMATION> info_at(const std::filesystem::path& path, bool follow_links) {
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened at all; FILE_FLAG_OPEN_REPARSE_POINT
    // opens the link itself rather than its target.
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const std::wstring own = windows::long_path(path);
    const Handle entry = windows::owned(
        windows::open_path(own, FILE_READ_ATTRIBUTES, windows::share_all, OPEN_EXISTING, flags));
    BY_HANDLE_FILE_INFORMATION info{};
    // Filled only when links are not followed; otherwise it stays zeroed, so the reparse bit
    // merged below adds nothing.
    BY_HANDLE_FILE_INFORMATION entry_info{};
    if (!entry.is_open() || !windows::identity_information(windows::raw(entry), info) ||
        (!follow_links && !windows::entry_information(windows::raw(entry), own, entry_info))) {
        return windows::failure("stat", path);
    }
    // Not followed, the entry's own reparse attribute counts (see entry_information).
    info.dwFileAttributes |= entry_info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    return info;
}

} // namespace

Result<FileId> directory_id(const std::filesystem::path& path, bool follow_links) {
    const auto info = info_at(path, follow_links);
    if (!info) {
        return info.error();
    }
    // Without following, a link that points to a directory counts as not a directory, so a caller
    // never walks through it.
    if (!windows::is_directory(info->dwFileAttributes) ||
        (!follow_links && windows::is_reparse(info->dwFileAttributes))) {
        return error_of("stat", path, std::make_error_code(std::errc::not_a_directory));
    }
    // The index halves form one 64-bit number: high 0x1 and low 0x2 give 0x100000002.
    return FileId{info->dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow};
}

Result<std::uint64_t> file_system_id(const std::filesystem::path& path) {
    // Links are followed, so the volume of the target counts, not the volume of the link.
    const auto info = info_at(path, true);
    if (!info) {
        return info.error();
    }
    return std::uint64_t{info->dwVolumeSerialNumber};
}

} // namespace brimvale::platform
