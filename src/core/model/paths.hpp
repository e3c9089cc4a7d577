#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Every directory and file the launcher uses, derived from its data directory. All derivations
// are pure path joins; only ensure_working_dirs touches the disk.
namespace brimvale {

/// The per-user data directory: the local application data folder + "Brimvale". Nothing when the
/// platform cannot name that folder.
std::optional<std::filesystem::path> default_data_dir();

std::filesystem::path config_dir(const std::filesystem::path& data_dir);
std::filesystem::path settings_file(const std::filesystem::path& data_dir);
/// "launcher.json.tmp" beside the settings file: the temporary that saving it writes.
std::filesystem::path settings_temp_file(const std::filesystem::path& data_dir);
std::filesystem::path game_config_dir(const std::filesystem::path& data_dir,
                                      std::string_view profile);
std::filesystem::path default_install_dir(const std::filesystem::path& data_dir,
                                          std::string_view channel);
std::filesystem::path cache_dir(const std::filesystem::path& data_dir);
std::filesystem::path downloads_dir(const std::filesystem::path& data_dir);
std::filesystem::path logs_dir(const std::filesystem::path& data_dir);
std::filesystem::path launcher_dir(const std::filesystem::path& data_dir);

/// Creates, in order, the config, downloads, logs and launcher directories with their parents.
/// Throws Io naming the first one that cannot be created.
void ensure_working_dirs(const std::filesystem::path& data_dir);

/// Creates `dir` with its parents; throws Io naming `dir`.
void create_directories_or_throw(const std::filesystem::path& dir);

/// Replaces `target` with `bytes` through platform::replace_file, so that a power cut leaves the
/// old or the new file, never a torn one. Throws Io naming the file that failed (the temporary
/// beside the target while it is written).
void replace_file_durably(const std::filesystem::path& target, std::string_view bytes);

} // namespace brimvale
