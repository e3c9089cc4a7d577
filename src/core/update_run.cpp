/*
 * Runs the plan of the last check. apply_update takes the busy guard, reads the settings and the
 * checked release, and passes the manifest and plan to run. run installs each action in order
 * through install_action, then deletes dropped files, prunes empty folders and records the
 * release. install_action fetches a download or patch into the cache, builds the new file in a
 * temporary beside its destination, checks its SHA-256, renames it into place and saves the
 * install state at once. The state on disk therefore names only files already in place. Counters
 * carries the totals every progress event reports against.
 */
#include "update_run.hpp"

#include <thread>

#include "download.hpp"
#include "error.hpp"
#include "events.hpp"
#include "install_state.hpp"
#include "patch_tool.hpp"
#include "paths.hpp"
#include "platform/platform.hpp"
#include "safe_join.hpp"

namespace brimvale {

namespace {

constexpr int rename_attempts = 5;
constexpr std::chrono::milliseconds rename_backoff{120};

// The run's byte counters for progress events.
struct Counters {
    // Number of plan actions.
    std::uint64_t n = 0;
    // Zero-based index of the action being installed; progress shows it plus one.
    std::uint64_t i = 0;
    // Bytes of the downloads already finished, the base the current download's bytes add to.
    std::uint64_t done = 0;
    // Denominator of the percentage; run sets it to the plan's download bytes, or 1 when those are
    // zero.
    std::uint64_t grand = 1;
};

// The second of five actions reports file 2 of 5, and the percent is bytes_done against grand.
ProgressEvent progress(std::string phase, const std::string& file, const Counters& c,
                       std::uint64_t bytes_done) {
    return {std::move(phase),
            file,
            c.i + 1,
            c.n,
            bytes_done,
            c.grand,
            capped_percent(bytes_done, c.grand)};
}

// Renames `from` over `to`, retrying while another program briefly holds the destination.
void rename_with_retries(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    // A failed attempt k waits 120 ms × k before the loop goes on, and the error of the last
    // attempt is the one thrown.
    for (int attempt = 1; attempt <= rename_attempts; ++attempt) {
        std::filesystem::rename(from, to, ec);
        if (!ec) {
            return;
        }
        std::this_thread::sleep_for(rename_backoff * attempt);
    }
    throw LauncherError::io(to, ec);
}

// New files reach stable storage before the rename that puts them in place: the install state
// vouches for them by size and time, which the quick check would trust after a power cut.
void make_durable(const std::filesystem::path& file) {
    // A non-zero error code from the sync ends the run with an Io error naming the file.
    if (const auto ec = platform::sync_file(file)) {
        throw LauncherError::io(file, ec);
    }
}

// Installs one action's file; returns after the install state has recorded it.
void install_action(const UpdateRunOptions& options, const PlanAction& action,
                    const Manifest& manifest, const std::filesystem::path& install_dir,
                    Downloader& downloader, const std::filesystem::path& tool,
                    InstallState& installed, Counters& counters, AppState& state, Host& host) {
    const ManifestFile& file = action.file;
    // Checked once per action, so a cancel takes effect between files; the download also receives
    // the cancel flag.
    if (state.cancel_requested()) {
        throw LauncherError::message("cancelled");
    }
    // safe_join throws for a manifest path that leaves the install directory, which ends the run
    // before anything is fetched.
    const auto destination = safe_join(install_dir, file.path);
    create_directories_or_throw(destination.parent_path());

    // A patch action fetches the patch's own URL, digest and size, but the finished file is still
    // checked against the manifest digest below.
    const bool is_patch = action.is_patch();
    const std::string& url = is_patch ? action.patch->url : file.url;
    const std::string& digest = is_patch ? action.patch->sha256 : file.sha256;
    const std::uint64_t size = is_patch ? action.patch->size : file.size;
    const std::string phase = is_patch ? "patch" : "download";
    const auto cache_file = downloader.fetch(
        url, digest, size,
        [&](std::uint64_t written, std::uint64_t expected) {
            // Reports finished bytes plus this download's bytes, capped at its expected size: with
            // done 300, writing 50 of 100 reports 350.
            emit_progress(host, progress(phase, file.path, counters,
                                         counters.done + std::min(written, expected)));
        },
        state.cancel_flag());
    // Advances by the planned size, not by the bytes actually written.
    counters.done += size;

    const auto temporary = temporary_beside(destination);
    if (is_patch) {
        emit_progress(host, progress("apply", file.path, counters, counters.done));
        // A patch only applies to the exact old content, so the current file's hash must equal
        // from_sha256 first.
        const std::string source = hash_file(destination);
        if (source != action.patch->from_sha256) {
            throw LauncherError::hash_mismatch(file.path + " (patch source)",
                                               action.patch->from_sha256, source);
        }
        // hpatchz writes into the temporary; the destination keeps its old content until the
        // rename.
        run_hpatchz(tool, destination, cache_file, temporary);
    } else {
        std::error_code ec;
        // Copied rather than moved out of the cache; the cache file is removed only after the
        // rename succeeds.
        std::filesystem::copy_file(cache_file, temporary,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            throw LauncherError::io(temporary, ec);
        }
    }
    const std::string result = hash_file(temporary);
    // Patched and downloaded files alike are checked here; on a mismatch the temporary is removed,
    // so no bad file stays beside the destination.
    if (result != file.sha256) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw LauncherError::hash_mismatch(file.path, file.sha256, result);
    }
    // Programs need their executable bits here; the manifest marks them, and the entry point is
    // one.
    if (file.exec || file.path == manifest.entry_point) {
        if (const auto ec = platform::make_executable(temporary)) {
            throw LauncherError::io(temporary, ec);
        }
    }
    if (options.flush_before_rename) {
        make_durable(temporary);
    }
    // Because the rename comes after verification, the destination holds either the whole old file
    // or the whole new one.
    rename_with_retries(temporary, destination);
    {
        std::error_code ignored;
        // Errors are ignored: a leftover cache file does not fail a file that is already
        // installed.
        std::filesystem::remove(cache_file, ignored);
    }

    std::error_code ec;
    // Size and modification time are read back from the placed file and recorded with its digest
    // for later comparison.
    const auto length = std::filesystem::file_size(destination, ec);
    if (ec) {
        throw LauncherError::io(destination, ec);
    }
    const auto written_at = std::filesystem::last_write_time(destination, ec);
    if (ec) {
        throw LauncherError::io(destination, ec);
    }
    installed.files[file.path] = TrackedFile{file.sha256, length, mtime_seconds(written_at)};
    // Saving after every file means a run that stops midway leaves a state matching what is on
    // disk.
    save_install_state(install_dir, installed);
}

void run(const UpdateRunOptions& options, const Manifest& manifest, const UpdatePlan& plan,
         const std::filesystem::path& install_dir, Downloader& downloader,
         const std::filesystem::path& tool, AppState& state, Host& host) {
    // Created first so that loading the state and installing the first action have a folder to
    // work in.
    create_directories_or_throw(install_dir);
    InstallState installed = load_install_state(install_dir);
    Counters counters;
    counters.n = plan.actions.size();
    counters.grand = plan.download_bytes == 0 ? 1 : plan.download_bytes;
    // A throw stops the loop; the actions installed before it stay recorded.
    for (const auto& action : plan.actions) {
        install_action(options, action, manifest, install_dir, downloader, tool, installed,
                       counters, state, host);
        ++counters.i;
    }
    // Removals happen only after every action has succeeded.
    for (const auto& path : plan.removed) {
        try {
            std::error_code ignored;
            std::filesystem::remove(safe_join(install_dir, path), ignored);
        } catch (const LauncherError&) {
            // A path that would leave the install directory deletes nothing; its entry still goes.
        }
        // The entry is dropped even when nothing was there to delete or the removal failed.
        installed.files.erase(path);
    }
    // Runs after the removals, so folders they emptied go too.
    prune_empty_directories(install_dir);
    // The release fields are written last, so an interrupted run keeps the old version alongside
    // its per-file entries.
    installed.version = manifest.version;
    installed.release_id = manifest.release_id;
    installed.entry_point = manifest.entry_point;
    save_install_state(install_dir, installed);
    emit_progress(host,
                  {"done", "", counters.n, counters.n, counters.grand, counters.grand, 100.0});
}

} // namespace

// With an extension, the suffix follows the full name: game.exe becomes game.exe.brimvaletmp.
std::filesystem::path temporary_beside(const std::filesystem::path& destination) {
    // With no extension the old extension is empty, which leaves two dots (README..brimvaletmp).
    auto name = destination.filename().native();
    name += destination.has_extension() ? ".brimvaletmp" : "..brimvaletmp";
    return destination.parent_path() / name;
}

// Depth first: children are pruned before their parent is removed, so a folder holding only empty
// folders goes too; root itself is never removed.
void prune_empty_directories(const std::filesystem::path& root) {
    std::error_code ec;
    std::vector<std::filesystem::path> children;
    for (auto it = std::filesystem::directory_iterator(root, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // A link is not followed: an empty directory elsewhere is not ours to remove.
        if (it->symlink_status(ec).type() == std::filesystem::file_type::directory) {
            children.push_back(it->path());
        }
    }
    for (const auto& child : children) {
        prune_empty_directories(child);
        std::filesystem::remove(child,
                                ec); // fails, as intended, while the directory holds anything
    }
}

void apply_update(AppState& state, Host& host, const UpdateRunOptions& options) {
    // Held for the whole run and released on return or throw.
    const BusyGuard guard = BusyGuard::acquire(state);
    const Settings settings = state.settings();
    const auto checked = state.checked_release.copy();
    if (!checked) {
        throw LauncherError::message("check for updates first");
    }
    const Manifest& manifest = checked->manifest;
    const UpdatePlan& plan = checked->plan;
    // The install directory comes from the settings read at the start of the run.
    const auto install_dir = install_dir_for(state.data_dir(), settings);
    Downloader downloader(downloads_dir(state.data_dir()));
    const auto tool = find_hpatchz(host);
    try {
        run(options, manifest, plan, install_dir, downloader, tool, state, host);
    } catch (const LauncherError& error) {
        emit_log(host, "update failed: " + error.display());
        throw;
    }
}

} // namespace brimvale
