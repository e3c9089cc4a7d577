#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brimvale {

/// The player's choices, in the key order of the settings file.
struct Settings {
    std::optional<std::string> server_url;
    std::string channel = "stable";
    std::optional<std::filesystem::path> install_dir;
    std::string profile = "default";
    std::vector<std::string> extra_args;
    bool close_on_launch = true;
    bool auto_update = true;
    bool deep_verify = false;
    /// The most all downloads of one update run may receive together, in kilobytes (1,000
    /// bytes) per second; 0 for no limit.
    std::uint64_t download_limit_kbps = 0;

    bool operator==(const Settings&) const = default;
};

/// The largest download limit `save_settings` accepts: 10 GB/s, beyond any link a player has, and
/// small enough that the limit in bytes per second can never overflow.
inline constexpr std::uint64_t max_download_limit_kbps = 10'000'000;

/// Reads a settings record from a JSON object (or the array of the values in field order, of
/// the eight a file of earlier versions holds or all nine):
/// absent keys take their defaults, unknown keys are skipped, a wrong JSON type or a repeated key
/// is an error (json_read::Error naming the field).
Settings settings_from_json(const nlohmann::json& value);

/// The record as JSON with the file's key order. Throws nlohmann's type_error when `install_dir`
/// is not valid Unicode.
nlohmann::ordered_json settings_to_json(const Settings& settings);

/// The settings file's exact text: two-space indentation, no line break at the end.
std::string settings_file_text(const Settings& settings);

/// Reads "launcher.json" from the config directory. Never fails: a missing, unreadable or invalid
/// file (including a channel or profile that is not a valid folder name, an install directory
/// holding a NUL character, or a download limit above `max_download_limit_kbps`) gives the
/// defaults.
Settings load_settings(const std::filesystem::path& data_dir);

/// Writes the settings file through "launcher.json.tmp" and a rename.
void write_settings_file(const std::filesystem::path& data_dir, const Settings& settings);

/// `server_url` when set (even when empty), else `default_origin`.
std::string effective_origin(const Settings& settings, std::string_view default_origin);
/// The same with the compiled-in default origin.
std::string effective_origin(const Settings& settings);

/// True for the two local development origins on port 8090.
bool is_development_origin(std::string_view origin);

/// Drops a development-origin override unless the build's own default is one.
void apply_development_origin_rule(Settings& settings, std::string_view default_origin);

/// Whether one extra game argument may be kept and passed to the game.
bool is_allowed_extra_arg(std::string_view arg);

/// The entries that pass `is_allowed_extra_arg`, in order.
std::vector<std::string> filter_extra_args(const std::vector<std::string>& args);

/// Whether `arg` names one of the game arguments the launcher passes itself (--config-dir,
/// --profile, --channel), as "--name" or "--name=value".
bool is_launcher_managed_arg(std::string_view arg);

/// Whether `text` holds a control character (U+0000 to U+001F, U+007F to U+009F).
bool has_control_character(std::string_view text);

/// Refuses settings that would change the game's own arguments: an extra argument the launcher
/// passes itself ("the extra argument --config-dir is set by the launcher") and a profile or
/// channel holding a control character ("the profile contains a control character"), which
/// would reach the game as a line break or a terminal command. Throws Message.
void require_own_game_arguments(const Settings& settings);

/// Whether a channel or profile can stand as one folder name inside the launcher's directories:
/// not empty, not "." or "..", and without "/", "\", ":" or NUL.
bool is_valid_folder_name(std::string_view name);

/// Why a channel cannot name its folder on every system the settings may move to, or nothing:
/// "con is a device name on Windows", and likewise for a name ending with a dot or a space or
/// holding a character Windows forbids. Pure.
std::optional<std::string> channel_folder_problem(std::string_view channel);

/// The override when set, else the channel's default directory.
std::filesystem::path install_dir_for(const std::filesystem::path& data_dir,
                                      const Settings& settings);

} // namespace brimvale
