#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/settings.hpp"
#include "core/update/desktop.hpp"

namespace brimvale {

/// The game's arguments: "--", the configuration directory, profile and channel, then the extra
/// arguments that pass the rule.
std::vector<std::string> game_arguments(const std::filesystem::path& data_dir,
                                        const Settings& settings);

/// A started game: its process id and the command line it got, program first.
struct LaunchResult {
    unsigned long pid = 0;
    std::vector<std::string> command;

    bool operator==(const LaunchResult&) const = default;
};

/// {"pid", "command"}, as launch_game answers the page.
nlohmann::ordered_json to_json(const LaunchResult& result);

/// Starts the game installed for `settings` as an independent process on `desktop`. `extra_args`
/// follow the settings' extra arguments for this start only, under the same rule. Whether the
/// launcher then closes is the caller's (close_on_launch). Settings that would change the
/// launcher's own arguments are refused first (require_own_game_arguments).
LaunchResult launch_game(const std::filesystem::path& data_dir, Settings settings,
                         const std::vector<std::string>& extra_args, Desktop& desktop);

} // namespace brimvale
