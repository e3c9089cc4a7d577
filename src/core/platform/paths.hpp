#pragma once

/// Where things are on this system: the user's data folder, the running program, and the names
/// programs have here.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/result.hpp"

namespace brimvale::platform {

/// The current user's local application data folder (on Linux the XDG data directory).
Result<std::filesystem::path> local_app_data_dir();

/// The running executable's path.
Result<std::filesystem::path> current_executable();

/// The file name of a program on this system ("hpatchz" on POSIX, "hpatchz.exe" on Windows).
std::string program_file_name(std::string_view stem);

/// Whether file names here follow Windows's rules: devices, stripped trailing dots and spaces,
/// reserved characters, short names and case-insensitive comparison.
bool names_follow_windows_rules() noexcept;

/// Whether `name` (one component of a path) is short enough for the file systems of this system
/// to hold: at most 255 bytes on Linux, 255 UTF-16 code units on Windows.
bool fits_name_limit(const std::filesystem::path& name);

/// How an installation on this system comes to hold the hpatchz patch applier; ends the message
/// shown when it is missing.
std::string_view patch_tool_remedy();

} // namespace brimvale::platform
