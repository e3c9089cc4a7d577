#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/app_state.hpp"
#include "core/app/host.hpp"
#include "core/update/check_update.hpp"
#include "core/update/update_run.hpp"

namespace brimvale {

/// The operations as the commands run them on the shared state: each copies the slots it reads,
/// holds the busy guard where it writes, calls the operation and stores what it found.

/// Checks for a client update and keeps the checked release for apply_update; log events go to
/// `events`.
UpdatePlan check_update(AppState& state, EventSink& events, const CheckOptions& options = {});

/// Installs the checked release under the busy guard. Throws Message "check for updates first"
/// without one.
void apply_update(AppState& state, Host& host, const UpdateRunOptions& options = {});

/// Checks for a launcher update and keeps its manifest for apply_launcher_update.
nlohmann::ordered_json check_launcher_update(AppState& state, Host& host);

/// Replaces the launcher with the checked build under the busy guard, starts it with
/// "--after-self-update" and asks the host to exit with status 0.
void apply_launcher_update(AppState& state, Host& host);

/// Starts the installed game; with close_on_launch the host is asked to exit with status 0.
nlohmann::ordered_json launch_game(AppState& state, Host& host,
                                   const std::vector<std::string>& extra_args = {});

/// The host's resource directory. Throws Message "cannot resolve the resource directory: ...".
std::filesystem::path resource_dir_of(const Host& host);

/// The host's running executable. Throws Io naming "current exe".
std::filesystem::path executable_of(const Host& host);

} // namespace brimvale
