#include "core/update/update_run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/safe_join.hpp"
#include "core/model/text.hpp"
#include "core/platform/platform.hpp"
#include "core/transfer/download.hpp"
#include "core/transfer/patch_tool.hpp"
#include "core/update/events.hpp"

namespace brimvale {

namespace {

// Cache files nothing has written to for this long belong to downloads no run will resume.
constexpr auto stale_cache_age = std::chrono::hours(24 * 14);

// The run's byte counters for progress events.
struct Counters {
    std::uint64_t n = 0;
    std::uint64_t i = 0;
    std::uint64_t done = 0;
    std::uint64_t grand = 1;
};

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

// The install directory as the run works on it.
struct Install {
    std::filesystem::path path;
    platform::Dir dir;
    bool is_default = false;
};

// Renames `from` over `to`, retrying while another program briefly holds the destination.
void rename_with_retries(const Install& install, const std::filesystem::path& from,
                         const std::filesystem::path& to, const UpdateRunOptions& options) {
    platform::BeneathError error;
    for (int attempt = 1; attempt <= options.rename_attempts; ++attempt) {
        error = install.dir.rename(from, to);
        if (!error) {
            return;
        }
        if (attempt < options.rename_attempts) {
            const auto pause = options.rename_backoff * attempt;
            if (options.wait) {
                options.wait(pause);
            } else {
                std::this_thread::sleep_for(pause);
            }
        }
    }
    throw LauncherError::io(install.path / to, error.code);
}

// Only files inside the install directory are written: not the directory itself (a path such
// as "." or "/", which the path rule lets through), not the launcher's own entries there, and
// not the temporary another file of the release is written through (installing that file would
// delete this one).
void refuse_non_file_targets(const Manifest& manifest, const UpdatePlan& plan,
                             const std::filesystem::path& install_dir) {
    const auto refuse = [](const std::string& path) {
        return LauncherError::message("manifest path is not a file inside the install directory: " +
                                      path);
    };
    std::unordered_map<std::string, const std::string*> locations;
    for (const auto& file : manifest.files) {
        locations.emplace(platform::path_to_utf8(inside_path(file.path)), &file.path);
    }
    for (const auto& file : manifest.files) {
        const auto inside = inside_path(file.path);
        if (inside.empty()) {
            continue;
        }
        if (const auto it = locations.find(platform::path_to_utf8(temporary_beside(inside)));
            it != locations.end()) {
            throw refuse(*it->second);
        }
    }
    for (const auto& action : plan.actions) {
        safe_join(install_dir, action.file.path);
        const auto inside = inside_path(action.file.path);
        if (inside.empty() || is_launcher_entry(inside)) {
            throw refuse(action.file.path);
        }
    }
}

// Sizes as a player reads them: "512 B", "1.2 GB".
std::string human_size(std::uint64_t bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + " B";
    }
    static constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Fails before the first download when a folder the run writes to cannot hold what the plan
// needs: every download, plus the largest new file, which exists twice until its rename.
void check_free_space(const UpdatePlan& plan, const std::filesystem::path& install_dir,
                      const std::filesystem::path& downloads) {
    std::uint64_t largest = 0;
    for (const auto& action : plan.actions) {
        largest = std::max(largest, action.file.size);
    }
    const std::uint64_t needed = plan.download_bytes + largest;
    for (const auto& dir : {install_dir, downloads}) {
        const auto free = platform::free_space(dir);
        if (free && *free < needed) {
            throw LauncherError::message("not enough free space in " + display_text(dir) + ": " +
                                         human_size(needed) + " needed, " + human_size(*free) +
                                         " free");
        }
    }
}

// Deletes what the release dropped, before anything is installed, so that a new file or
// folder can take the place of an old one of the other kind. A path that would leave the
// install directory, or names the launcher's own entries, deletes nothing; its entry still
// goes. The folders this empties are removed, walking up, never above the install directory.
void remove_dropped(const UpdatePlan& plan, const Install& install, InstallState& installed) {
    for (const auto& path : plan.removed) {
        installed.files.erase(path);
        try {
            safe_join(install.path, path);
        } catch (const LauncherError&) {
            continue;
        }
        const auto inside = inside_path(path);
        if (inside.empty() || is_launcher_entry(inside)) {
            continue;
        }
        if (!install.dir.remove_file(inside)) {
            prune_emptied(install.dir, inside.parent_path());
        }
    }
}

// Removes an output of an earlier, interrupted attempt and the patch tool's own temporaries
// beside it (".{name}.hpatchz-XXXXXX"), so that the tool never writes through a leftover.
void remove_patch_leftovers(const Install& install, const std::filesystem::path& temporary) {
    static_cast<void>(install.dir.remove_file(temporary));
    const auto parent = temporary.parent_path();
    const std::string prefix = "." + platform::path_to_utf8(temporary.filename()) + ".hpatchz-";
    platform::BeneathError error;
    for (const auto& name : install.dir.list(parent, error)) {
        if (name.starts_with(prefix)) {
            static_cast<void>(install.dir.remove_file(parent / name));
        }
    }
}

// Records finished files on disk in batches: the files of a batch reach stable storage in one
// flush, then one save of the install state vouches for them all. Saving after every file would
// write the whole state once per file, which grows with the square of the file count.
class Checkpoints {
public:
    Checkpoints(const UpdateRunOptions& options, const Install& install, InstallState& installed)
        : options_(options), install_(install), installed_(installed) {}

    /// `inside` is in place and recorded in memory; saves when the checkpoint is due.
    void finished(std::filesystem::path inside) {
        pending_.push_back(std::move(inside));
        if (pending_.size() >= options_.checkpoint_files ||
            std::chrono::steady_clock::now() - last_ >= options_.checkpoint_interval) {
            save();
        }
    }

    /// Flushes the files recorded since the last save, then saves the install state.
    void save() {
        if (options_.durable) {
            if (const auto ec = install_.dir.flush_to_disk(pending_)) {
                throw LauncherError::io(install_.path, ec);
            }
        }
        save_install_state(install_.path, installed_);
        pending_.clear();
        last_ = std::chrono::steady_clock::now();
    }

    /// The save of a run that is ending with an error: the files finished since the last save
    /// are kept on record, and a failure of this save leaves the error being reported in charge.
    void save_on_failure() noexcept {
        if (pending_.empty()) {
            return;
        }
        try {
            save();
        } catch (...) { // NOLINT(bugprone-empty-catch)
            // The next check hashes the files this save could not vouch for.
        }
    }

private:
    const UpdateRunOptions& options_;
    const Install& install_;
    InstallState& installed_;
    std::vector<std::filesystem::path> pending_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Writes the verified download into a fresh temporary; a failure removes the partial file.
void copy_into_temporary(const Install& install, const std::filesystem::path& cache_file,
                         const std::filesystem::path& temporary) {
    platform::BeneathError error;
    platform::File out = install.dir.create_new(temporary, error);
    if (error) {
        throw beneath_error(install.path, error);
    }
    bool source_failed = false;
    std::error_code ec = out.copy_from(cache_file, source_failed);
    if (!ec) {
        ec = out.close();
    }
    if (ec) {
        out = platform::File();
        static_cast<void>(install.dir.remove_file(temporary));
        throw LauncherError::io(source_failed ? cache_file : install.path / temporary, ec);
    }
}

// Gives the verified cache file the temporary's name without copying it: a second name for the
// same bytes when both lie on one file system (the cache file keeps its own name until the
// file is in place, so a failure later keeps it for the next run). Returns false when that is
// not possible here, and the caller copies.
bool link_into_temporary(const Install& install, const std::filesystem::path& cache_file,
                         const std::filesystem::path& temporary) {
    const platform::BeneathError error = install.dir.link_in(cache_file, temporary);
    if (!error) {
        return true;
    }
    if (error.reason == platform::BeneathError::Reason::system) {
        const int code = error.code.value();
        // Another file system, or one without hard links.
        if (code == EXDEV || code == EPERM || code == EOPNOTSUPP || code == EMLINK ||
            code == ENOSYS) {
            return false;
        }
    }
    throw beneath_error(install.path, error);
}

// What each action downloads, in plan order.
std::vector<DownloadJob> download_jobs(const UpdatePlan& plan) {
    std::vector<DownloadJob> jobs;
    jobs.reserve(plan.actions.size());
    for (const auto& action : plan.actions) {
        if (action.is_patch()) {
            jobs.push_back({action.patch->url, action.patch->sha256, action.patch->size});
        } else {
            jobs.push_back({action.file.url, action.file.sha256, action.file.size});
        }
    }
    return jobs;
}

// Installs one action's file; returns once the install state in memory has recorded it.
void install_action(const PlanAction& action, const Manifest& manifest, const Install& install,
                    DownloadQueue& downloads, const std::filesystem::path& tool,
                    InstallState& installed, Checkpoints& checkpoints, Counters& counters,
                    const CancelToken& cancel, EventSink& events, const UpdateRunOptions& options) {
    const ManifestFile& file = action.file;
    if (cancel.load()) {
        throw LauncherError::message("cancelled");
    }
    const auto destination = safe_join(install.path, file.path);
    const auto inside = inside_path(file.path);
    if (const auto error = install.dir.make_dirs(inside.parent_path())) {
        throw beneath_error(install.path, error);
    }

    const bool is_patch = action.is_patch();
    const std::uint64_t size = is_patch ? action.patch->size : file.size;
    const std::string phase = is_patch ? "patch" : "download";
    const auto cache_file =
        downloads.take(counters.i, [&](std::uint64_t written, std::uint64_t expected) {
            emit_progress(events, progress(phase, file.path, counters,
                                           counters.done + std::min(written, expected)));
        });
    counters.done += size;

    const auto temporary_inside = temporary_beside(inside);
    const auto temporary = install.path / temporary_inside;
    platform::BeneathError error;
    // The digest `fetch` verified holds for a file that merely gained a second name; a patched
    // or copied file is new content and is hashed.
    bool verified = false;
    if (is_patch) {
        emit_progress(events, progress("apply", file.path, counters, counters.done));
        platform::File source_file = install.dir.open_regular(inside, error);
        if (error) {
            throw beneath_error(install.path, error);
        }
        const std::string source = hash_file(source_file, destination);
        if (source != action.patch->from_sha256) {
            throw LauncherError::hash_mismatch(file.path + " (patch source)",
                                               action.patch->from_sha256, source);
        }
        remove_patch_leftovers(install, temporary_inside);
        run_hpatchz(tool, destination, cache_file, temporary);
    } else {
        verified = link_into_temporary(install, cache_file, temporary_inside);
        if (!verified) {
            copy_into_temporary(install, cache_file, temporary_inside);
        }
    }
    {
        platform::File result_file = install.dir.open_regular(temporary_inside, error);
        if (error) {
            static_cast<void>(install.dir.remove_file(temporary_inside));
            throw beneath_error(install.path, error);
        }
        if (!verified) {
            const std::string result = hash_file(result_file, temporary);
            if (result != file.sha256) {
                result_file = platform::File();
                static_cast<void>(install.dir.remove_file(temporary_inside));
                throw LauncherError::hash_mismatch(file.path, file.sha256, result);
            }
        }
        // Programs need their executable bits here; the manifest marks them, and the entry
        // point is one.
        if (file.exec || file.path == manifest.entry_point) {
            if (const auto ec = result_file.make_executable()) {
                throw LauncherError::io(temporary, ec);
            }
        }
    }
    // A folder in the file's place (the release turned it into a file) goes first when nothing
    // but empty folders is left in it; anything else there makes the rename fail.
    if (install.dir.stat(inside, error).type == platform::EntryType::directory) {
        install.dir.prune_empty(inside, true);
    }
    rename_with_retries(install, temporary_inside, inside, options);
    {
        std::error_code ignored;
        std::filesystem::remove(cache_file, ignored);
    }

    const platform::EntryInfo placed = install.dir.stat(inside, error);
    if (error) {
        throw beneath_error(install.path, error);
    }
    if (placed.type != platform::EntryType::regular) {
        throw LauncherError::io(destination,
                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    installed.files[file.path] = TrackedFile{file.sha256, placed.size, placed.mtime};
    checkpoints.finished(inside);
}

void run(const UpdateRunOptions& options, const Manifest& manifest, const UpdatePlan& plan,
         const std::filesystem::path& install_dir, Downloader& downloader,
         const std::filesystem::path& tool, const std::filesystem::path& data_dir,
         const Settings& settings, const CancelToken& cancel, EventSink& events) {
    create_directories_or_throw(install_dir);
    Install install{install_dir, open_install_dir(install_dir),
                    is_default_install_dir(data_dir, settings)};
    // One run per install directory, whichever data directory each launcher uses.
    const platform::FileLock lock = lock_install_dir(install.dir, install_dir);
    remove_stale_cache_files(downloader.dir(), stale_cache_age);
    check_free_space(plan, install_dir, downloader.dir());

    InstallState installed = load_install_state(install_dir);
    Counters counters;
    counters.n = plan.actions.size();
    counters.grand = plan.download_bytes == 0 ? 1 : plan.download_bytes;
    remove_dropped(plan, install, installed);
    // New files reach stable storage before a save vouches for them: the quick check of the
    // next run trusts an entry's size and time, also after a power cut.
    Checkpoints checkpoints(options, install, installed);
    try {
        // The downloads of the following actions run while an action installs; leaving this
        // block stops those still running, and their cache files keep what they received.
        DownloadQueue downloads(downloader, download_jobs(plan), cancel, options.transfers_ahead);
        for (const auto& action : plan.actions) {
            install_action(action, manifest, install, downloads, tool, installed, checkpoints,
                           counters, cancel, events, options);
            ++counters.i;
        }
    } catch (...) {
        checkpoints.save_on_failure();
        throw;
    }
    // The channel's own directory holds nothing but the game, so every empty folder in it can
    // go; in a folder the player chose only those this run emptied went (above).
    if (install.is_default) {
        install.dir.prune_empty({}, false);
    }
    installed.version = manifest.version;
    installed.release_id = manifest.release_id;
    installed.entry_point = manifest.entry_point;
    checkpoints.save();
    emit_progress(events,
                  {"done", "", counters.n, counters.n, counters.grand, counters.grand, 100.0});
}

} // namespace

std::filesystem::path temporary_beside(const std::filesystem::path& destination) {
    // With no extension the old extension is empty, which leaves two dots (README..brimvaletmp).
    auto name = destination.filename();
    name += destination.has_extension() ? ".brimvaletmp" : "..brimvaletmp";
    return destination.parent_path() / name;
}

void apply_update(const std::filesystem::path& data_dir, const Settings& settings,
                  const CheckedRelease& release, const std::filesystem::path& resource_dir,
                  const CancelToken& cancel, EventSink& events, const UpdateRunOptions& options) {
    const Manifest& manifest = release.manifest;
    const UpdatePlan& plan = release.plan;
    const auto install_dir = install_dir_for(data_dir, settings);
    require_valid_install_dir(install_dir);
    refuse_non_file_targets(manifest, plan, install_dir);
    Downloader downloader(downloads_dir(data_dir));
    const auto tool = find_hpatchz(resource_dir);
    try {
        run(options, manifest, plan, install_dir, downloader, tool, data_dir, settings, cancel,
            events);
    } catch (const LauncherError& error) {
        emit_log(events, "update failed: " + error.display());
        throw;
    }
}

} // namespace brimvale
