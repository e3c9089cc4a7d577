/*
 * Runs each launcher operation on the shared AppState: it takes a settings snapshot, calls the
 * lower-layer function of the same name with the data directory, the cancel flag and the host, and
 * keeps what a check found for the matching apply. check_update and check_launcher_update replace
 * checked_release and launcher_manifest; apply_update and apply_launcher_update copy them and stop
 * with "check ... first" while they are empty. apply_update, verify_install, move_install and
 * apply_launcher_update hold a BusyGuard for their whole run. Host failures become LauncherError
 * through resource_dir_of and executable_of.
 */
#include "core/app/operations.hpp"

#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/paths.hpp"
#include "core/model/text.hpp"

namespace brimvale {

namespace {

Workspace workspace_of(AppState& state) {
    // The accepted-releases mutex goes with the workspace, so the lower layer can hold it while it
    // reads, changes and writes that file.
    return {state.data_dir(), state.client(), state.accepted_releases_lock};
}

// Whether the file-system metadata of `path` can be read (following links).
bool has_metadata(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A lookup error counts as absent as well as not_found; because links are followed, a broken
    // link counts as absent.
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

} // namespace

StateView save_settings(AppState& state, Settings settings) {
    // The channel and the profile each become a folder name (and the channel a URL segment);
    // names that would lead outside the launcher's directories are refused.
    if (!is_valid_folder_name(settings.channel)) {
        throw LauncherError::message("the channel is not a valid folder name: " + settings.channel);
    }
    // A channel's folder must exist on Windows too: settings and profiles move between systems,
    // and a channel named con there would be the console device.
    if (const auto problem = channel_folder_problem(settings.channel)) {
        throw LauncherError::message("the channel cannot be a folder name on Windows: " + *problem);
    }
    if (!is_valid_folder_name(settings.profile)) {
        throw LauncherError::message("the profile is not a valid folder name: " + settings.profile);
    }
    if (settings.install_dir) {
        require_valid_install_dir(*settings.install_dir);
        require_windows_install_dir(*settings.install_dir);
    }
    // 0 is allowed and means no limit.
    if (settings.download_limit_kbps > max_download_limit_kbps) {
        throw LauncherError::message("the download limit must be at most " +
                                     std::to_string(max_download_limit_kbps) +
                                     " kB/s (0 for no limit)");
    }
    require_own_game_arguments(settings);
    // The filter runs after require_own_game_arguments has seen the arguments as given.
    settings.extra_args = filter_extra_args(settings.extra_args);
    ensure_working_dirs(state.data_dir());
    write_settings_file(state.data_dir(), settings);
    // The state is replaced only after the file is written; if writing throws, the old settings
    // stay in force.
    state.replace_settings(std::move(settings));
    return build_state_view(state);
}

void cancel_update(AppState& state) {
    // Only raises the flag and returns at once; the next BusyGuard::acquire lowers it, so a cancel
    // raised while nothing runs does not stop the next run.
    state.raise_cancel();
}

void open_folder(Desktop& desktop, const std::filesystem::path& path) {
    // A missing folder is created with its parents first, so the desktop has something to open.
    if (!has_metadata(path)) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec) {
            throw LauncherError::io(path, ec);
        }
    }
    if (const auto opened = desktop.open_folder(path); !opened) {
        // The path is shown as display text, with the desktop's own error message.
        throw LauncherError::io(display_text(path), opened.error().message());
    }
}

RepairScope describe_repair(const AppState& state) {
    return describe_repair(state.data_dir(), state.settings());
}

void repair_install(AppState& state) {
    repair_install(state.data_dir(), state.settings());
}

std::filesystem::path resource_dir_of(const Host& host) {
    auto dir = host.resource_dir();
    if (!dir) {
        throw LauncherError::message(
            "cannot resolve the resource directory: " + std::string(dir.error().operation) + ": " +
            dir.error().message());
    }
    return std::move(*dir);
}

std::filesystem::path executable_of(const Host& host) {
    auto executable = host.current_executable();
    if (!executable) {
        throw LauncherError::io(std::string("current exe"), executable.error().code);
    }
    return std::move(*executable);
}

UpdatePlan check_update(AppState& state, EventSink& events, const CheckOptions& options) {
    // The plan is copied out before the checked release is moved into the state.
    CheckedRelease checked = check_update(workspace_of(state), state.settings(), events, options);
    UpdatePlan plan = checked.plan;
    state.checked_release.replace(std::move(checked));
    return plan;
}

std::vector<KeptFile> apply_update(AppState& state, Host& host, const UpdateRunOptions& options) {
    // Taken first and held until return, so two applies cannot run on the same checked release.
    const BusyGuard guard = BusyGuard::acquire(state);
    const Settings settings = state.settings();
    // A copy, so a check that replaces checked_release during this run does not change it.
    const auto checked = state.checked_release.copy();
    if (!checked) {
        throw LauncherError::message("check for updates first");
    }
    return apply_update(state.data_dir(), settings, *checked, resource_dir_of(host),
                        state.cancel_flag(), host, options);
}

VerifyReport verify_install(AppState& state, EventSink& events) {
    const BusyGuard guard = BusyGuard::acquire(state);
    return verify_install(install_dir_for(state.data_dir(), state.settings()), state.cancel_flag(),
                          events);
}

StateView move_install(AppState& state, EventSink& events, const std::filesystem::path& to) {
    // An empty path is refused before any other check.
    if (to.empty()) {
        throw LauncherError::message("choose a folder to move the game to");
    }
    require_valid_install_dir(to);
    // Stored absolute, as the folder is compared with the install's and kept in the settings.
    std::error_code ec;
    // With the working directory /srv, "games/./brimvale" becomes /srv/games/brimvale.
    auto target = std::filesystem::absolute(to, ec).lexically_normal();
    if (ec) {
        throw LauncherError::io(to, ec);
    }
    // "games/brimvale/" names the folder brimvale, as "games/brimvale" does.
    if (!target.has_filename() && target.has_relative_path()) {
        target = target.parent_path();
    }
    // Taken only after the target is checked, so a bad target fails without touching the lock
    // file.
    const BusyGuard guard = BusyGuard::acquire(state);
    const Settings settings = state.settings();
    std::optional<StateView> view;
    move_install(install_dir_for(state.data_dir(), settings), target, state.cancel_flag(), events,
                 [&] {
                     Settings moved = settings;
                     moved.install_dir = target;
                     view = save_settings(state, std::move(moved));
                 });
    return std::move(*view);
}

LauncherUpdateInfo check_launcher_update(AppState& state, Host& host) {
    LauncherCheck found =
        check_launcher_update(workspace_of(state), state.settings(), executable_of(host), host);
    // Replaces the manifest of any earlier check.
    state.launcher_manifest.replace(std::move(found.manifest));
    return std::move(found.info);
}

void apply_launcher_update(AppState& state, Host& host) {
    const BusyGuard guard = BusyGuard::acquire(state);
    const auto manifest = state.launcher_manifest.copy();
    if (!manifest) {
        throw LauncherError::message("check for a launcher update first");
    }
    apply_launcher_update(*manifest, state.data_dir(), resource_dir_of(host), executable_of(host),
                          state.cancel_flag(), host);
    // Asked again after the apply, and started in the current working directory with the front
    // end's relaunch arguments.
    const auto relaunched = executable_of(host);
    if (const auto started = host.desktop().start_process(relaunched, host.relaunch_arguments(),
                                                          std::filesystem::current_path());
        !started) {
        // When the new build cannot be started, this throws and no exit is requested.
        throw LauncherError::io(std::string("relaunch"), started.error().code);
    }
    host.request_exit(0);
}

LaunchResult launch_game(AppState& state, Host& host, const std::vector<std::string>& extra_args) {
    const Settings settings = state.settings();
    LaunchResult result = launch_game(state.data_dir(), settings, extra_args, host.desktop());
    // Reached only when launch_game returned without throwing, so a failed start never ends the
    // launcher.
    if (settings.close_on_launch) {
        host.request_exit(0);
    }
    return result;
}

} // namespace brimvale
