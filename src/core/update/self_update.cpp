#include "core/update/self_update.hpp"

#include "core/app/events.hpp"
#include "core/build_config.hpp"
#include "core/model/error.hpp"
#include "core/model/paths.hpp"
#include "core/model/release_order.hpp"
#include "core/platform/platform.hpp"
#include "core/transfer/download.hpp"
#include "core/transfer/http.hpp"
#include "core/transfer/patch_tool.hpp"
#include "core/update/update_run.hpp"

namespace brimvale {

namespace {

std::filesystem::path running_executable(const Host& host) {
    try {
        return host.current_executable();
    } catch (const std::system_error& e) {
        throw LauncherError::io(std::string("current exe"), e.code());
    }
}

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
    if (const std::error_code ec = platform::replace_running_executable(
            staged, executable, temporary_beside(executable))) {
        throw LauncherError::message("could not replace the launcher binary: " + os_error_text(ec));
    }
}

} // namespace

nlohmann::ordered_json check_launcher_update(AppState& state, Host& host) {
    const Settings settings = state.settings();
    VerifiedManifest verified =
        fetch_verified_manifest(state.client(), dist_url(settings, "/manifest/launcher/stable"));
    check_release(verified.manifest, verified.payload_sha256, ManifestKind::Launcher,
                  load_accepted_releases(state.data_dir()), std::chrono::system_clock::now());
    Manifest& manifest = verified.manifest;
    const auto executable = running_executable(host);
    const std::string current = hash_file(executable);
    const ManifestFile& entry = entry_point_file(manifest);

    const bool available = entry.sha256 != current;
    std::uint64_t download_bytes = 0;
    if (available) {
        const auto patch = find_patch(manifest.patches, entry.path, current);
        download_bytes = patch ? patch->size : entry.size;
    }
    nlohmann::ordered_json info;
    info["available"] = available;
    info["current_version"] = std::string(build::version);
    info["latest_version"] = manifest.version;
    info["download_bytes"] = download_bytes;
    info["notes"] = manifest.notes;
    remember_release(state.data_dir(), state.accepted_releases_lock, manifest,
                     verified.payload_sha256, ManifestKind::Launcher);
    state.launcher_manifest.replace(std::move(manifest));
    return info;
}

void apply_launcher_update(AppState& state, Host& host) {
    const BusyGuard guard = BusyGuard::acquire(state);
    const auto manifest = state.launcher_manifest.copy();
    if (!manifest) {
        throw LauncherError::message("check for a launcher update first");
    }
    Downloader downloader(downloads_dir(state.data_dir()));
    const auto tool = find_hpatchz(host);

    std::uint64_t floor = 0;
    for (const auto& file : manifest->files) {
        if (file.path == manifest->entry_point) {
            floor = file.size;
            break;
        }
    }
    const auto executable = running_executable(host);
    const std::string current = hash_file(executable);
    const ManifestFile& entry = entry_point_file(*manifest);
    const auto staged = downloader.dir() / (entry.sha256 + "-new.exe");
    const auto patch = find_patch(manifest->patches, entry.path, current);

    const auto report = [&](std::uint64_t written, std::uint64_t expected) {
        std::uint64_t total = std::max(expected, floor);
        if (total == 0) {
            total = 1;
        }
        emit_progress(host, {"launcher", std::string(build::product_name), 1, 1, written, total,
                             capped_percent(written, total)});
    };
    if (patch) {
        const auto cache_file =
            downloader.fetch(patch->url, patch->sha256, patch->size, report, state.cancel_flag());
        run_hpatchz(tool, executable, cache_file, staged);
        std::error_code ignored;
        std::filesystem::remove(cache_file, ignored);
    } else {
        const auto cache_file =
            downloader.fetch(entry.url, entry.sha256, entry.size, report, state.cancel_flag());
        std::error_code ec;
        std::filesystem::copy_file(cache_file, staged,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            throw LauncherError::io(staged, ec);
        }
        std::filesystem::remove(cache_file, ec);
    }

    const std::string result = hash_file(staged);
    if (result != entry.sha256) {
        std::error_code ignored;
        std::filesystem::remove(staged, ignored);
        throw LauncherError::hash_mismatch("launcher executable", entry.sha256, result);
    }
    replace_executable(staged, executable);
    {
        std::error_code ignored;
        std::filesystem::remove(staged, ignored);
    }
    const auto relaunched = running_executable(host);
    try {
        host.start_process(relaunched, {"--after-self-update"});
    } catch (const std::system_error& e) {
        throw LauncherError::io(std::string("relaunch"), e.code());
    }
    host.request_exit(0);
}

std::filesystem::path leftover_executable(const std::filesystem::path& executable) {
    return std::filesystem::path(executable).replace_extension("exe.old");
}

void remove_leftover_executable(const std::filesystem::path& executable) {
    std::error_code ignored;
    std::filesystem::remove(leftover_executable(executable), ignored);
}

} // namespace brimvale
