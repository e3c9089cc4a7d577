#include "core/app/operations.hpp"

#include <system_error>

#include "core/model/error.hpp"
#include "core/update/game_launch.hpp"
#include "core/update/self_update.hpp"

namespace brimvale {

namespace {

Workspace workspace_of(AppState& state) {
    return {state.data_dir(), state.client(), state.accepted_releases_lock};
}

} // namespace

std::filesystem::path resource_dir_of(const Host& host) {
    try {
        return host.resource_dir();
    } catch (const std::system_error& e) {
        throw LauncherError::message(std::string("cannot resolve the resource directory: ") +
                                     e.what());
    }
}

std::filesystem::path executable_of(const Host& host) {
    try {
        return host.current_executable();
    } catch (const std::system_error& e) {
        throw LauncherError::io(std::string("current exe"), e.code());
    }
}

UpdatePlan check_update(AppState& state, EventSink& events, const CheckOptions& options) {
    CheckedRelease checked = check_update(workspace_of(state), state.settings(), events, options);
    UpdatePlan plan = checked.plan;
    state.checked_release.replace(std::move(checked));
    return plan;
}

void apply_update(AppState& state, Host& host, const UpdateRunOptions& options) {
    const BusyGuard guard = BusyGuard::acquire(state);
    const Settings settings = state.settings();
    const auto checked = state.checked_release.copy();
    if (!checked) {
        throw LauncherError::message("check for updates first");
    }
    apply_update(state.data_dir(), settings, *checked, resource_dir_of(host), state.cancel_flag(),
                 host, options);
}

nlohmann::ordered_json check_launcher_update(AppState& state, Host& host) {
    LauncherCheck found =
        check_launcher_update(workspace_of(state), state.settings(), executable_of(host), host);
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
    const auto relaunched = executable_of(host);
    try {
        host.desktop().start_process(relaunched, {"--after-self-update"},
                                     std::filesystem::current_path());
    } catch (const std::system_error& e) {
        throw LauncherError::io(std::string("relaunch"), e.code());
    }
    host.request_exit(0);
}

nlohmann::ordered_json launch_game(AppState& state, Host& host,
                                   const std::vector<std::string>& extra_args) {
    const Settings settings = state.settings();
    auto result = launch_game(state.data_dir(), settings, extra_args, host.desktop());
    if (settings.close_on_launch) {
        host.request_exit(0);
    }
    return result;
}

} // namespace brimvale
