#include "check_update.hpp"

#include "http.hpp"
#include "install_state.hpp"
#include "paths.hpp"

namespace brimvale {

std::string client_manifest_url(const Settings& settings) {
    // The channel travels as one escaped path segment, so no channel text can reach another path.
    return dist_url(settings, "/manifest/client/" + encode_path_segment(settings.channel));
}

UpdatePlan check_update(AppState& state) {
    const Settings settings = state.settings();
    Manifest manifest = fetch_manifest(state.client(), client_manifest_url(settings));
    const auto install_dir = install_dir_for(state.data_dir(), settings);
    const InstallState installed = load_install_state(install_dir);
    UpdatePlan plan = plan_update(manifest, install_dir, installed, settings.deep_verify);
    state.checked_release.replace(CheckedRelease{std::move(manifest), plan});
    return plan;
}

} // namespace brimvale
