#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// The operating-system services the core needs. One implementation file per platform.
namespace brimvale::platform {

/// The current user's local application data folder (on Linux the XDG data directory).
std::optional<std::filesystem::path> local_app_data_dir();

/// Creates or truncates `path` and writes `bytes`; with `durable` the data reaches stable storage
/// before the call returns.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes, bool durable);

/// Forces the content of an existing file to stable storage.
std::error_code sync_file(const std::filesystem::path& path);

/// Size and last-write time of a file, read in one metadata query.
struct FileMetadata {
    std::uint64_t size = 0;
    /// Whole seconds since the Unix epoch, truncated; 0 before the epoch.
    std::int64_t mtime = 0;
};

/// Metadata of `path`, following symbolic links; nothing when it cannot be read.
std::optional<FileMetadata> file_metadata(const std::filesystem::path& path);

/// The file name of a program on this platform ("hpatchz" here, "hpatchz.exe" on Windows).
std::string program_file_name(std::string_view stem);

} // namespace brimvale::platform
