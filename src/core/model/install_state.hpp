#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/dir.hpp"

namespace brimvale {

/// What the launcher verified about one installed file.
struct TrackedFile {
    std::string sha256;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;

    bool operator==(const TrackedFile&) const = default;
};

/// The record kept in ".brimvale-install.json" inside the install directory.
struct InstallState {
    std::string version;
    std::string release_id;
    std::string entry_point;
    std::map<std::string, TrackedFile> files;
    /// The channel the held release was installed from and its signed `sequence`: the floor below
    /// which no release of that channel is installed again, whatever happens to the record of
    /// accepted releases. Written after the other keys, and only when the release carried a
    /// sequence; readers that do not know them ignore them.
    std::string channel;
    std::optional<std::uint64_t> sequence;

    bool operator==(const InstallState&) const = default;
};

/// The launcher's own entries in the install directory: the state file, its temporary and the
/// lock file that one update or repair at a time holds.
inline constexpr std::string_view install_state_file_name = ".brimvale-install.json";
inline constexpr std::string_view install_state_temp_name = ".brimvale-install.json.tmp";
inline constexpr std::string_view install_lock_file_name = ".brimvale-install.lock";

std::filesystem::path install_state_file(const std::filesystem::path& install_dir);

/// Whether a path relative to the install directory names one of the launcher's own entries.
bool is_launcher_entry(const std::filesystem::path& inside);

/// Never fails: anything unreadable or invalid gives the empty state. The file is read only when
/// it is a regular file reached without following a link.
InstallState load_install_state(const std::filesystem::path& install_dir);

/// The same through the install directory opened already, whatever its path leads to now.
InstallState load_install_state(const platform::Dir& install_dir);

/// Writes the state through a ".tmp" temporary created exclusively and flushed to disk, then a
/// rename; neither follows a link.
void save_install_state(const std::filesystem::path& install_dir, const InstallState& state);

/// The same through the install directory opened already (`shown_as` names it in errors), so
/// that a path swapped for a link to another folder since it was opened leads nowhere else.
void save_install_state(const platform::Dir& install_dir, const std::filesystem::path& shown_as,
                        const InstallState& state);

/// The indented file text, keys in record order.
std::string install_state_text(const InstallState& state);

/// The state in `bytes` as the launcher writes it, read in one pass without a JSON document;
/// nothing for any other text, which read_install_state_document then reads. Whatever this
/// gives, that gives too.
std::optional<InstallState> read_plain_install_state(std::string_view bytes);
/// The state in `bytes` through the general JSON reader; nothing when it breaks the rules.
std::optional<InstallState> read_install_state_document(std::string_view bytes);

/// Last-write time as whole seconds since the Unix epoch, truncated; 0 before the epoch.
std::int64_t mtime_seconds(std::filesystem::file_time_type time);

} // namespace brimvale
