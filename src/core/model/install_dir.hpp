#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/error.hpp"
#include "core/model/settings.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/lock.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/result.hpp"

// Working inside the install directory: every file operation of planning, the update run and
// repair goes through a platform::Dir opened on it, which follows no link below it.
namespace brimvale {

/// Where a manifest path points, relative to the install directory: its segments without the
/// empty ones and "." (empty for the install directory itself). Only for paths that safe_join
/// accepted.
std::filesystem::path inside_path(std::string_view manifest_path);

/// Where a path of the install state lies inside `install_dir`, or nothing for a record the
/// launcher does not own there: a path that would leave the directory, the directory itself, or
/// one of the launcher's own entries. What a repair deletes and a move carries.
std::optional<std::filesystem::path> tracked_inside(const std::filesystem::path& install_dir,
                                                    const std::string& path);

/// Io naming the entry an operation below `install_dir` failed on (the error's path is relative
/// to it); a link that was not followed reads "... is a symbolic link".
LauncherError beneath_error(const std::filesystem::path& install_dir, const platform::Error& error);

/// Message "close Brimvale before updating: {path} is in use": another program (the game,
/// while it runs) holds the file `path` of the install so that it can be neither replaced nor
/// removed. An update or a repair says so before it changes anything.
LauncherError in_use_error(std::string_view path);

/// Opens the install directory; throws Io naming it.
platform::Dir open_install_dir(const std::filesystem::path& install_dir);

/// Holds the install directory's lock file for an update run or a repair, whichever data
/// directory the launcher uses. Throws "an update is already running" while another holds it,
/// and Io when the lock file cannot be opened.
platform::FileLock lock_install_dir(const platform::Dir& dir,
                                    const std::filesystem::path& install_dir);

/// Removes the directory `inside` and then each parent up to, not including, the install
/// directory, for as long as they are empty. Never fails.
void prune_emptied(const platform::Dir& dir, std::filesystem::path inside);

/// The name a file of the player's is kept under, beside the file an update puts in its place or
/// drops: "{name}.player-{the first 8 hexadecimal digits of its SHA-256}". A name that would not
/// fit the file systems' limit of 255 bytes with that suffix is shortened first, never inside a
/// UTF-8 character.
std::string kept_copy_name(std::string_view name, std::string_view sha256);

/// Whether a file name has the form kept_copy_name gives.
bool is_kept_copy_name(std::string_view name);

/// An install directory setting is a usable path: it holds no NUL character.
bool is_valid_install_dir(const std::filesystem::path& install_dir);

/// Throws Message "the install directory is not a valid path: {install_dir}" unless valid.
void require_valid_install_dir(const std::filesystem::path& install_dir);

/// Why Windows would not take the install directory setting `install_dir` (UTF-8 text) as
/// written, or nothing: a "\\?\" or "\\.\" form (read without Windows's rules for names), a
/// drive-relative path such as D:Games (relative to a current folder of that drive, which
/// changes), a colon after the drive (an alternate data stream), or a folder name Windows treats
/// as a device or alters or refuses (windows_component_problems). Pure; the text says which part
/// is at fault, such as "D:Games2 is relative to the current folder of drive D:".
std::optional<std::string> windows_install_dir_problem(std::string_view install_dir);

/// Throws Message "the install directory cannot be used on Windows: {problem}" when
/// `windows_names` (the rule of this system) and windows_install_dir_problem finds one.
void require_windows_install_dir(const std::filesystem::path& install_dir,
                                 bool windows_names = platform::names_follow_windows_rules());

/// Whether the install directory in force is the channel's own directory in the data
/// directory, decided on the objects on disk, never on the text: that directory must be a real
/// directory (not a link) and, when the settings name a folder, that folder must resolve to the
/// very same directory. Anything in doubt counts as a folder the player chose.
bool is_default_install_dir(const std::filesystem::path& data_dir, const Settings& settings);

} // namespace brimvale
