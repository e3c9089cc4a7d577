#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/app/app_state.hpp"
#include "core/app/host.hpp"
#include "core/app/state_view.hpp"
#include "core/update/check_update.hpp"
#include "core/update/game_launch.hpp"
#include "core/update/move_install.hpp"
#include "core/update/repair.hpp"
#include "core/update/self_update.hpp"
#include "core/update/update_run.hpp"
#include "core/update/verify_install.hpp"

namespace brimvale {

/// The operations as the commands run them on the shared state: each copies the slots it reads,
/// holds the busy guard where it writes, calls the operation and stores what it found. They
/// answer with records; the command dispatcher and the headless launcher's verbs both call them.
/// Failures are thrown as LauncherError.

/// Checks `settings` as save_settings takes them (valid channel and profile names, a valid
/// install directory, a download limit of at most `max_download_limit_kbps`), keeps the extra
/// arguments that pass the rule, writes the settings file and puts the settings in force. Answers
/// with the view of the new settings.
StateView save_settings(AppState& state, Settings settings);

/// Raises the cancel flag: a running update stops at its next check.
void cancel_update(AppState& state);

/// Shows `path` in the desktop's file manager, creating the directory when it is missing.
void open_folder(Desktop& desktop, const std::filesystem::path& path);

/// What repair_install would delete with the settings in force.
RepairScope describe_repair(const AppState& state);

/// Deletes what describe_repair names.
void repair_install(AppState& state);

/// Checks for a client update and keeps the checked release for apply_update; log events go to
/// `events`.
UpdatePlan check_update(AppState& state, EventSink& events, const CheckOptions& options = {});

/// Installs the checked release under the busy guard. Throws Message "check for updates first"
/// without one. Returns the player's files the run kept beside those it replaced or dropped.
std::vector<KeptFile> apply_update(AppState& state, Host& host,
                                   const UpdateRunOptions& options = {});

/// Hashes every file the install state in force tracks, under the busy guard and without any
/// network; a raised cancel flag stops it with Message "cancelled".
VerifyReport verify_install(AppState& state, EventSink& events);

/// Moves the installed game to the folder `to` under the busy guard and puts that folder in
/// force as the install_dir setting by the rules of save_settings. Answers with the view of the
/// new settings.
StateView move_install(AppState& state, EventSink& events, const std::filesystem::path& to);

/// Checks for a launcher update and keeps its manifest for apply_launcher_update.
LauncherUpdateInfo check_launcher_update(AppState& state, Host& host);

/// Replaces the launcher with the checked build under the busy guard, starts it with the host's
/// relaunch arguments (ending in "--after-self-update") and asks the host to exit with status 0.
void apply_launcher_update(AppState& state, Host& host);

/// Starts the installed game; with close_on_launch the host is asked to exit with status 0.
LaunchResult launch_game(AppState& state, Host& host,
                         const std::vector<std::string>& extra_args = {});

/// The host's resource directory. Throws Message "cannot resolve the resource directory: ...".
std::filesystem::path resource_dir_of(const Host& host);

/// The host's running executable. Throws Io naming "current exe".
std::filesystem::path executable_of(const Host& host);

} // namespace brimvale
