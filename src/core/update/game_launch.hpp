#pragma once

#include <nlohmann/json.hpp>

#include "core/model/settings.hpp"
#include "core/update/desktop.hpp"

namespace brimvale {

/// The game's arguments: "--", the configuration directory, profile and channel, then the extra
/// arguments that pass the rule.
std::vector<std::string> game_arguments(const std::filesystem::path& data_dir,
                                        const Settings& settings);

/// Starts the game installed for `settings` as an independent process on `desktop`; returns
/// {"pid", "command"}. `extra_args` follow the settings' extra arguments for this start only, under
/// the same rule. Settings that would change the launcher's own arguments are refused first
/// (require_own_game_arguments). Whether the launcher then closes is the caller's
/// (close_on_launch).
nlohmann::ordered_json launch_game(const std::filesystem::path& data_dir, Settings settings,
                                   const std::vector<std::string>& extra_args, Desktop& desktop);

} // namespace brimvale
