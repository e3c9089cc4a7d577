/*
 * Decides whether the published launcher build differs from the running executable, and swaps it
 * in. check_launcher_update fetches the verified manifest of the launcher's own channel, checks it
 * against the floor of releases accepted before, compares the executable's SHA-256 with the
 * manifest's entry point file, prices the switch as a patch or a whole download, and only then
 * records the release as accepted. apply_launcher_update takes that manifest, fetches a patch
 * (applied with hpatchz) or the whole file into the download cache, verifies the staged result
 * against the entry point's digest, and only then replaces the running executable. The leftover
 * helpers name and delete the executable an earlier swap displaced.
 */
#include "core/update/self_update.hpp"

#include "core/build_config.hpp"
#include "core/model/error.hpp"
#include "core/model/paths.hpp"
#include "core/model/release_order.hpp"
#include "core/model/text.hpp"
#include "core/platform/displaced_executable.hpp"
#include "core/platform/files.hpp"
#include "core/transfer/download.hpp"
#include "core/transfer/http.hpp"
#include "core/transfer/patch_tool.hpp"
#include "core/update/events.hpp"
#include "core/update/plan.hpp"
#include "core/update/update_run.hpp"

namespace brimvale {

namespace {

// The launcher follows one channel of its own, whatever channel the game is on.
constexpr std::string_view launcher_channel = "stable";

// A manifest that lacks its own entry point file is refused with a Message error, so neither a
// check nor an update goes on without it.
const ManifestFile& entry_point_file(const Manifest& manifest) {
    for (const auto& file : manifest.files) {
        if (file.path == manifest.entry_point) {
            return file;
        }
    }
    throw LauncherError::message("the launcher manifest does not contain its own entry point file");
}

// Puts `staged` in place of the running executable, by way of a temporary beside it.
void replace_executable(const std::filesystem::path& staged,
                        const std::filesystem::path& executable) {
    if (const auto replaced =
            platform::replace_running_executable(staged, executable, temporary_beside(executable));
        !replaced) {
        throw LauncherError::message("could not replace the launcher binary: " +
                                     os_error_text(replaced.error().code));
    }
}

} // namespace

nlohmann::ordered_json to_json(const LauncherUpdateInfo& info) {
    nlohmann::ordered_json out;
    out["available"] = info.available;
    out["current_version"] = info.current_version;
    out["latest_version"] = info.latest_version;
    out["download_bytes"] = info.download_bytes;
    out["notes"] = info.notes;
    return out;
}

LauncherCheck check_launcher_update(const Workspace& workspace, const Settings& settings,
                                    const std::filesystem::path& executable, EventSink& events) {
    VerifiedManifest verified = fetch_verified_manifest(
        workspace.client,
        dist_url(settings, "/manifest/launcher/" + std::string(launcher_channel)));
    const ReleaseRequest request =
        release_request(ManifestKind::Launcher, std::string(launcher_channel));
    bool rebuilt = false;
    const AcceptedReleases floor = floor_for_check(
        workspace.data_dir, workspace.accepted_releases_lock, request, nullptr, rebuilt);
    if (rebuilt) {
        emit_log(events, LogEvent{"the record of accepted releases " +
                                  display_text(accepted_releases_file(workspace.data_dir)) +
                                  " could not be read; rebuilt it from what could still be read"});
    }
    // This runs before anything is compared or remembered: a manifest it rejects throws, and so is
    // never recorded as accepted.
    check_release(verified.manifest, verified.payload_sha256, request, floor,
                  std::chrono::system_clock::now());
    Manifest& manifest = verified.manifest;
    const std::string current = hash_file(executable);
    const ManifestFile& entry = entry_point_file(manifest);

    // Content decides, not version text: a build whose version string matches but whose bytes
    // differ still counts as available.
    const bool available = entry.sha256 != current;
    std::uint64_t download_bytes = 0;
    if (available) {
        // A patch applies only if it leads from the current digest to the entry's digest. Example:
        // a 2 MB patch for a 40 MB file gives download_bytes 2 MB; with no such patch it is 40 MB.
        const auto patch = find_patch(manifest.patches, entry.path, current, entry.sha256);
        download_bytes = patch ? patch->size : entry.size;
    }
    LauncherUpdateInfo info{available, std::string(build::version), manifest.version,
                            download_bytes, manifest.notes};
    // Recording only after check_release passed keeps a rejected release out of the floor of later
    // checks.
    remember_release(workspace.data_dir, workspace.accepted_releases_lock, manifest,
                     verified.payload_sha256, request);
    return {std::move(info), std::move(manifest)};
}

void apply_launcher_update(const Manifest& manifest, const std::filesystem::path& data_dir,
                           const std::filesystem::path& resource_dir,
                           const std::filesystem::path& executable, const CancelToken& cancel,
                           EventSink& events) {
    Downloader downloader(downloads_dir(data_dir));
    const auto tool = find_hpatchz(resource_dir);

    // The entry point's size sets a floor for the progress total. Example: a 2 MB patch into a 40
    // MB file gives total = max(2 MB, 40 MB) = 40 MB, so the finished patch shows 5%, not 100%.
    std::uint64_t floor = 0;
    for (const auto& file : manifest.files) {
        if (file.path == manifest.entry_point) {
            floor = file.size;
            break;
        }
    }
    const std::string current = hash_file(executable);
    const ManifestFile& entry = entry_point_file(manifest);
    // The staged name comes from the target digest, so a leftover of an earlier attempt at the
    // same build is overwritten, not duplicated.
    const auto staged = downloader.dir() / (entry.sha256 + "-new.exe");
    const auto patch = find_patch(manifest.patches, entry.path, current, entry.sha256);

    const auto report = [&](std::uint64_t written, std::uint64_t expected) {
        std::uint64_t total = std::max(expected, floor);
        // Keeps the total nonzero when both sizes are 0, so capped_percent never gets a zero
        // total.
        if (total == 0) {
            total = 1;
        }
        emit_progress(events, {"launcher", std::string(build::product_name), 1, 1, written, total,
                               capped_percent(written, total)});
    };
    if (patch) {
        const auto cache_file =
            downloader.fetch(patch->url, patch->sha256, patch->size, report, cancel);
        // The running executable is the patch source; the patch cache file is of no further use
        // and its removal may fail silently.
        run_hpatchz(tool, executable, cache_file, staged, entry.size);
        std::error_code ignored;
        std::filesystem::remove(cache_file, ignored);
    } else {
        const auto cache_file =
            downloader.fetch(entry.url, entry.sha256, entry.size, report, cancel);
        std::error_code ec;
        // The cache file is copied, not moved; a failed copy throws Io naming the staged path, and
        // the later removal of the cache file leaves its error unchecked.
        std::filesystem::copy_file(cache_file, staged,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            throw LauncherError::io(staged, ec);
        }
        std::filesystem::remove(cache_file, ec);
    }

    // Both paths end in this check, so a wrong result is deleted and the running executable is
    // never touched.
    const std::string result = hash_file(staged);
    if (result != entry.sha256) {
        std::error_code ignored;
        std::filesystem::remove(staged, ignored);
        throw LauncherError::hash_mismatch("launcher executable", entry.sha256, result);
    }
    replace_executable(staged, executable);
    // The staged file's removal ignores any failure, since the executable is already in place.
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
}

std::filesystem::path leftover_executable(const std::filesystem::path& executable) {
    return platform::displaced_executable(executable);
}

void remove_leftover_executable(const std::filesystem::path& executable) {
    std::error_code ignored;
    std::filesystem::remove(leftover_executable(executable), ignored);
}

} // namespace brimvale
