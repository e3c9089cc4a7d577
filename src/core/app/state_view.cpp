/*
 * Assembles the StateView that get_state answers with. build_state_view copies the settings in
 * force and derives the install and configuration folders from the data directory and profile. It
 * then reads the install state found in that install folder and checks its entry point, and
 * to_json lays the finished view out as the page's object.
 */
#include "core/app/state_view.hpp"

#include "core/build_config.hpp"
#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/safe_join.hpp"
#include "core/model/text.hpp"
#include "core/platform/dir.hpp"

namespace brimvale {

namespace {

// Looked at as the game start looks at it, without following a link, and from the metadata
// alone, so that every get_state stays cheap.
bool entry_point_present(const std::filesystem::path& install_dir, const InstallState& installed) {
    // load_install_state answers an empty state when the file is missing or unreadable, so an
    // empty entry point covers both "nothing installed" and "nothing named to start".
    if (installed.entry_point.empty()) {
        return false;
    }
    try {
        // safe_join is called only for its throw; its result is dropped, because the check below
        // stats the relative path through a handle on the install directory.
        safe_join(install_dir, installed.entry_point);
    } catch (const LauncherError&) {
        return false; // a recorded path that leaves the folder starts nothing
    }
    const auto dir = platform::Dir::open(install_dir);
    if (!dir) {
        return false;
    }
    // A missing entry, or one of another type such as a directory, yields false, so the view
    // reports the game as not playable.
    const auto entry = dir->stat(inside_path(installed.entry_point));
    return entry && entry->type == platform::EntryType::regular;
}

} // namespace

StateView build_state_view(const AppState& state) {
    StateView view;
    view.settings = state.settings();
    const auto install_dir = install_dir_for(state.data_dir(), view.settings);
    const InstallState installed = load_install_state(install_dir);
    view.server_url = effective_origin(view.settings);
    view.default_server_url = std::string(build::default_origin);
    view.install_dir = display_text(install_dir);
    view.config_dir = display_text(game_config_dir(state.data_dir(), view.settings.profile));
    view.installed_version = installed.version;
    view.entry_point = installed.entry_point;
    view.launcher_version = std::string(build::version);
    view.signing_key = std::string(build::trusted_key);
    view.playable = entry_point_present(install_dir, installed);
    return view;
}

// ordered_json keeps insertion order, so the keys come out in the struct's field order.
nlohmann::ordered_json to_json(const StateView& view) {
    nlohmann::ordered_json out;
    out["settings"] = settings_to_json(view.settings);
    out["server_url"] = view.server_url;
    out["default_server_url"] = view.default_server_url;
    out["install_dir"] = view.install_dir;
    out["config_dir"] = view.config_dir;
    out["installed_version"] = view.installed_version;
    out["entry_point"] = view.entry_point;
    out["launcher_version"] = view.launcher_version;
    out["signing_key"] = view.signing_key;
    out["playable"] = view.playable;
    return out;
}

} // namespace brimvale
