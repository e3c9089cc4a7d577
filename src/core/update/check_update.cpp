/*
 * Runs one update check: fetch and verify the channel's client manifest, load the install state,
 * work out the floor of accepted releases, check the manifest against it, plan the update, and
 * only then record the release as accepted.
 */
#include "core/update/check_update.hpp"

#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/release_order.hpp"
#include "core/model/text.hpp"
#include "core/transfer/http.hpp"
#include "core/update/events.hpp"
#include "core/update/local_copies.hpp"
#include "core/update/plan.hpp"

namespace brimvale {

std::string client_manifest_url(const Settings& settings) {
    // The channel travels as one escaped path segment, so no channel text can reach another path.
    return dist_url(settings, "/manifest/client/" + encode_path_segment(settings.channel));
}

CheckedRelease check_update(const Workspace& workspace, const Settings& settings, EventSink& events,
                            const CheckOptions& options) {
    VerifiedManifest verified =
        fetch_verified_manifest(workspace.client, client_manifest_url(settings));
    const ReleaseRequest request = release_request(ManifestKind::Client, settings.channel);
    const auto install_dir = install_dir_for(workspace.data_dir, settings);
    const InstallState installed = load_install_state(install_dir);
    bool rebuilt = false;
    // floor_for_check reports through rebuilt whether it had to rebuild the record, and the log
    // line below is the only trace of that.
    const AcceptedReleases floor = floor_for_check(
        workspace.data_dir, workspace.accepted_releases_lock, request, &installed, rebuilt);
    if (rebuilt) {
        emit_log(events, LogEvent{"the record of accepted releases " +
                                  display_text(accepted_releases_file(workspace.data_dir)) +
                                  " could not be read; rebuilt it from the install state"});
    }
    check_release(verified.manifest, verified.payload_sha256, request, floor,
                  std::chrono::system_clock::now());
    // Either the settings or this check's options can turn on deep verification; the other install
    // directories are passed as a callback, so they are looked up only if plan_update calls it.
    UpdatePlan plan = plan_update(
        verified.manifest, install_dir, installed, settings.deep_verify || options.deep_verify,
        [&] { return other_install_dirs(workspace.data_dir, settings, install_dir); });
    // Recorded last, so that if any earlier step throws, this release is not remembered as
    // accepted.
    remember_release(workspace.data_dir, workspace.accepted_releases_lock, verified.manifest,
                     verified.payload_sha256, request);
    return CheckedRelease{std::move(verified.manifest), std::move(plan), install_dir,
                          settings.channel, effective_origin(settings)};
}

} // namespace brimvale
