#pragma once

#include <nlohmann/json.hpp>

#include "core/app/app_state.hpp"
#include "core/app/host.hpp"

namespace brimvale {

/// The game's arguments: "--", the configuration directory, profile and channel, then the extra
/// arguments that pass the rule.
std::vector<std::string> game_arguments(const std::filesystem::path& data_dir,
                                        const Settings& settings);

/// Starts the installed game as an independent process; returns {"pid", "command"}. With
/// close_on_launch the host is asked to exit with status 0. `extra_args` follow the settings'
/// extra arguments for this start only, under the same rule.
nlohmann::ordered_json launch_game(AppState& state, Host& host,
                                   const std::vector<std::string>& extra_args = {});

} // namespace brimvale
