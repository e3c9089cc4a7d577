#include "core/update/update_run.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "core/model/byte_size.hpp"
#include "core/model/digest.hpp"
#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/portable_names.hpp"
#include "core/model/safe_join.hpp"
#include "core/model/text.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/disk_space.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/text.hpp"
#include "core/platform/volume.hpp"
#include "core/transfer/decompress.hpp"
#include "core/transfer/download.hpp"
#include "core/transfer/patch_tool.hpp"
#include "core/update/events.hpp"
#include "core/update/patch_step.hpp"

namespace brimvale {

namespace {

// Cache files nothing has written to for this long belong to downloads no run will resume.
constexpr auto stale_cache_age = std::chrono::hours(24 * 14);
// A patch ends within hours even for the largest file; a private folder of a patch untouched for
// a day was left by a launcher that ended in the middle of one.
constexpr auto stale_patch_folder_age = std::chrono::hours(24);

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
    // Whether an installed file whose size and time match its record holds the recorded content
    // (the quick check of planning), or is hashed.
    bool trust_metadata = true;
    // The downloads folder, where each patch is applied in a private folder of its own.
    std::filesystem::path work_dir;
};

// What the run keeps of the player's files, and where it tells of them.
struct Keeper {
    EventSink& events;
    std::vector<KeptFile> kept;
};

// In a folder the player chose, a file an update replaces or drops may be the player's own: a
// file that was there before the launcher (a save, a mod), or one the launcher installed and the
// player changed since. Its content is then kept beside it under kept_copy_name before the file
// goes: unless it is what the launcher recorded there (`tracked`, when it installed the file) or
// what is about to take its place (`incoming`; empty when the release drops the file). Only a
// regular file has content to keep; anything else there is left to the step that follows.
void keep_players_file(const Install& install, const std::string& path,
                       const std::filesystem::path& inside, const TrackedFile* tracked,
                       std::string_view incoming, Keeper& keeper) {
    if (install.is_default) {
        return; // the channel's own folder holds nothing but the game
    }
    const auto info = install.dir.stat(inside);
    if (!info || info->type != platform::EntryType::regular) {
        return;
    }
    if (tracked != nullptr && install.trust_metadata && tracked->size == info->size &&
        tracked->mtime == info->mtime) {
        return;
    }
    const auto shown = install.path / inside;
    std::string digest;
    {
        auto file = install.dir.open_regular(inside);
        if (!file) {
            throw beneath_error(install.path, file.error());
        }
        digest = hash_file(*file, shown);
    }
    if ((tracked != nullptr && digest == tracked->sha256) || digest == incoming) {
        return;
    }
    const auto kept_inside =
        inside.parent_path() /
        platform::path_from_utf8(kept_copy_name(platform::path_to_utf8(inside.filename()), digest));
    const auto existing = install.dir.stat(kept_inside);
    if (!existing) {
        throw beneath_error(install.path, existing.error());
    }
    if (existing->type == platform::EntryType::missing) {
        if (const auto renamed = install.dir.rename(inside, kept_inside); !renamed) {
            throw beneath_error(install.path, renamed.error());
        }
    } else {
        // Kept once before: the same content needs nothing more. Anything else under that name
        // is not replaced; the run stops before the player's file goes.
        bool same = false;
        if (existing->type == platform::EntryType::regular) {
            auto earlier = install.dir.open_regular(kept_inside);
            same = earlier && hash_file(*earlier, install.path / kept_inside) == digest;
        }
        if (!same) {
            throw LauncherError::io(install.path / kept_inside,
                                    std::make_error_code(std::errc::file_exists));
        }
    }
    const std::u8string kept_as = kept_inside.generic_u8string();
    keeper.kept.push_back({path, std::string(kept_as.begin(), kept_as.end())});
    emit_log(keeper.events,
             LogEvent{"kept your file " + path + " as " + keeper.kept.back().kept_as});
}

// Renames `from` over `to`, retrying while another program briefly holds the destination.
void rename_with_retries(const Install& install, const std::filesystem::path& from,
                         const std::filesystem::path& to, const UpdateRunOptions& options) {
    platform::Result<void> renamed;
    for (int attempt = 1; attempt <= options.rename_attempts; ++attempt) {
        renamed = install.dir.rename(from, to);
        if (renamed) {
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
    throw LauncherError::io(install.path / to, renamed.error().code);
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
        if (const auto it = locations.find(platform::path_to_utf8(install_temporary(inside)));
            it != locations.end()) {
            throw refuse(*it->second);
        }
    }
    for (const auto& action : plan.actions) {
        safe_join(install_dir, action.file.path);
        const auto inside = inside_path(action.file.path);
        // Nor a name the run keeps a player's file under, which would be installed over it.
        if (inside.empty() || is_launcher_entry(inside) ||
            is_kept_copy_name(platform::path_to_utf8(inside.filename()))) {
            throw refuse(action.file.path);
        }
    }
}

// Fails before the first download when a folder the run writes to cannot hold what the plan
// needs: every download, plus the largest new file, which exists twice until its rename.
void check_free_space(const UpdatePlan& plan, const std::filesystem::path& install_dir,
                      const std::filesystem::path& downloads) {
    std::uint64_t largest = 0;
    std::uint64_t copied = 0;
    for (const auto& action : plan.actions) {
        largest = std::max(largest, action.file.size);
        if (action.is_local()) {
            copied += action.file.size;
        }
    }
    // Copies from other installs are written into the install folder only.
    const std::pair<std::filesystem::path, std::uint64_t> folders[] = {
        {install_dir, plan.download_bytes + copied + largest},
        {downloads, plan.download_bytes + largest}};
    for (const auto& [dir, needed] : folders) {
        const auto free = platform::free_space(dir);
        if (free && *free < needed) {
            throw LauncherError::message("not enough free space in " + display_text(dir) + ": " +
                                         format_bytes(needed) + " needed, " + format_bytes(*free) +
                                         " free");
        }
    }
}

// How a path inside the install folder compares with another: its "/"-separated text, and on
// Windows that text's case key, since Windows takes Data.pak and data.pak for one file.
std::string location_key(const std::filesystem::path& inside, bool windows_names) {
    const std::u8string text = inside.generic_u8string();
    const std::string_view plain(reinterpret_cast<const char*>(text.data()), text.size());
    return windows_names ? windows_case_key(plain) : std::string(plain);
}

// Gives the entry `from` in the folder `folder` the name `to` that differs from it only by case.
// One rename does it on Windows; where the file system takes the new name for the old entry and
// keeps the old spelling, the entry goes through a temporary name of the launcher's own.
void rename_case(const Install& install, const std::filesystem::path& folder,
                 const std::string& from, const std::string& to) {
    const auto source = folder / platform::path_from_utf8(from);
    const auto target = folder / platform::path_from_utf8(to);
    const auto spelled = [&] {
        const auto names = install.dir.list(folder);
        return names && std::find(names->begin(), names->end(), to) != names->end();
    };
    if (install.dir.rename(source, target) && spelled()) {
        return;
    }
    const auto between = folder / platform::path_from_utf8(std::string(short_temporary_prefix) +
                                                           "case-" + sha256_hex(to).substr(0, 8));
    if (const auto moved = install.dir.rename(source, between); !moved) {
        throw beneath_error(install.path, moved.error());
    }
    if (const auto moved = install.dir.rename(between, target); !moved) {
        throw beneath_error(install.path, moved.error());
    }
}

// Where a path of the plan's `removed` list lies inside the install directory, or nothing when
// the run deletes nothing for it: a path that would leave the directory, the directory itself,
// the launcher's own entries and the kept copies of a player's files.
std::optional<std::filesystem::path> removable_inside(const std::filesystem::path& install_dir,
                                                      const std::string& path) {
    auto inside = tracked_inside(install_dir, path);
    if (inside && is_kept_copy_name(platform::path_to_utf8(inside->filename()))) {
        return std::nullopt;
    }
    return inside;
}

// Deletes the dropped path `path` and drops its record. A path that would leave the install
// directory, or names the launcher's own entries or a kept copy of a player's file, deletes
// nothing; its record still goes. A file the player changed since it was installed is kept. The
// folders this empties are removed, walking up, never above the install directory.
void drop_path(const std::string& path, const Install& install, InstallState& installed,
               Keeper& keeper) {
    std::optional<TrackedFile> tracked;
    if (const auto found = installed.files.find(path); found != installed.files.end()) {
        tracked = found->second;
        installed.files.erase(found);
    }
    const auto inside = removable_inside(install.path, path);
    if (!inside) {
        return;
    }
    keep_players_file(install, path, *inside, tracked ? &*tracked : nullptr, {}, keeper);
    if (install.dir.remove_file(*inside)) {
        prune_emptied(install.dir, inside->parent_path());
    }
}

// Dropped paths that name a file the release still lists, each with that listed path:
// "./a.txt" when the release lists a.txt, and on Windows Data.pak when it lists data.pak, or
// Maps/level1.map when it lists maps/level1.map. Deleting such a path would delete the listed
// file.
std::map<std::string, std::string> dropped_paths_still_listed(const Manifest& manifest,
                                                              const UpdatePlan& plan,
                                                              const std::filesystem::path& root,
                                                              bool windows_names) {
    std::map<std::string, std::string> renamed;
    if (plan.removed.empty()) {
        return renamed;
    }
    std::unordered_map<std::string, const std::string*> listed;
    for (const auto& file : manifest.files) {
        const auto inside = inside_path(file.path);
        if (!inside.empty()) {
            listed.emplace(location_key(inside, windows_names), &file.path);
        }
    }
    for (const auto& path : plan.removed) {
        const auto inside = tracked_inside(root, path);
        if (!inside) {
            continue;
        }
        if (const auto found = listed.find(location_key(*inside, windows_names));
            found != listed.end()) {
            renamed.emplace(path, *found->second);
        }
    }
    return renamed;
}

// Gives each dropped path that names a listed file the listed spelling, folders on the way
// included, and moves its record to the listed path (the record tells what the file holds,
// whatever its name). Where a folder holds both spellings as entries of their own (a file
// system that tells case apart), the old path is another file and is dropped as usual.
void follow_renamed(const std::map<std::string, std::string>& renamed, const Install& install,
                    InstallState& installed, Keeper& keeper) {
    // The names of each folder met, read once and kept up to date with the renames.
    std::unordered_map<std::string, std::vector<std::string>> listings;
    const auto names_in = [&](const std::filesystem::path& folder) -> std::vector<std::string>& {
        const std::string key = platform::path_to_utf8(folder);
        auto listing = listings.find(key);
        if (listing == listings.end()) {
            auto names = install.dir.list(folder);
            listing =
                listings.emplace(key, names ? std::move(*names) : std::vector<std::string>()).first;
        }
        return listing->second;
    };
    for (const auto& [path, new_path] : renamed) {
        std::vector<std::string> old_names;
        std::vector<std::string> new_names;
        for (const auto& name : inside_path(path)) {
            old_names.push_back(platform::path_to_utf8(name));
        }
        for (const auto& name : inside_path(new_path)) {
            new_names.push_back(platform::path_to_utf8(name));
        }
        bool separate = old_names.size() != new_names.size();
        std::filesystem::path folder;
        for (std::size_t i = 0; i < new_names.size() && !separate; ++i) {
            const std::string& old_name = old_names[i];
            const std::string& new_name = new_names[i];
            if (old_name != new_name) {
                auto& names = names_in(folder);
                const auto has = [&](const std::string& name) {
                    return std::find(names.begin(), names.end(), name) != names.end();
                };
                if (has(old_name) && has(new_name)) {
                    separate = true;
                    break;
                }
                if (!has(new_name)) {
                    const std::string key = windows_case_key(new_name);
                    const auto there =
                        std::find_if(names.begin(), names.end(), [&](const std::string& name) {
                            return windows_case_key(name) == key;
                        });
                    if (there == names.end()) {
                        break; // nothing of it is there: nothing to rename, nothing to delete
                    }
                    rename_case(install, folder, *there, new_name);
                    *there = new_name;
                }
            }
            folder /= platform::path_from_utf8(new_name);
        }
        if (separate) {
            drop_path(path, install, installed, keeper);
        } else if (const auto entry = installed.files.find(path); entry != installed.files.end()) {
            installed.files.try_emplace(new_path, entry->second);
            installed.files.erase(entry);
        }
    }
}

// On Windows a file another program holds open (the game, while it runs) can be neither
// replaced nor removed, and a run that met one half-way would leave half an install behind. So
// before the run changes anything in the install directory, every file it replaces or removes
// is looked at, and one in use ends the run with nothing changed. A file that cannot be looked
// at is left to the step that changes it, which reports what is wrong.
void refuse_files_in_use(const UpdatePlan& plan, const Install& install,
                         const std::vector<bool>& in_place) {
    // Only a file that is there can be held; the folders are looked at once each, so a fresh
    // install asks nothing of each of its files.
    platform::FolderCursor folders(install.dir);
    const auto refuse_if_held = [&install, &folders](const std::string& path,
                                                     const std::filesystem::path& inside) {
        if (const auto seen = folders.stat(inside);
            seen && seen->type == platform::EntryType::missing) {
            return;
        }
        if (const auto held = install.dir.in_use(inside); held && *held) {
            throw in_use_error(path);
        }
    };
    for (std::size_t index = 0; index < plan.actions.size(); ++index) {
        if (!in_place[index]) {
            refuse_if_held(plan.actions[index].file.path,
                           inside_path(plan.actions[index].file.path));
        }
    }
    for (const auto& path : plan.removed) {
        if (const auto inside = removable_inside(install.path, path)) {
            refuse_if_held(path, *inside);
        }
    }
}

// Deletes what the release dropped, before anything is installed, so that a new file or
// folder can take the place of an old one of the other kind (drop_path). A dropped path that
// names a listed file is not deleted: it takes the listed spelling (follow_renamed). Tells
// whether any path took a new spelling, which may have put a listed file in place.
bool remove_dropped(const Manifest& manifest, const UpdatePlan& plan, const Install& install,
                    InstallState& installed, bool windows_names, Keeper& keeper) {
    const auto renamed = dropped_paths_still_listed(manifest, plan, install.path, windows_names);
    for (const auto& path : plan.removed) {
        if (!renamed.contains(path)) {
            drop_path(path, install, installed, keeper);
        }
    }
    follow_renamed(renamed, install, installed, keeper);
    return !renamed.empty();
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
            if (const auto flushed = install_.dir.flush_to_disk(pending_); !flushed) {
                throw LauncherError::io(install_.path, flushed.error().code);
            }
        }
        save_install_state(install_.dir, install_.path, installed_);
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
    auto out = install.dir.create_new(temporary);
    if (!out) {
        throw beneath_error(install.path, out.error());
    }
    auto copied = out->copy_from(cache_file);
    if (copied) {
        copied = out->close();
    }
    if (!copied) {
        *out = platform::File();
        static_cast<void>(install.dir.remove_file(temporary));
        // A failure in reading names the cache file; one in writing names nothing.
        const bool source_failed = !copied.error().path.empty();
        throw LauncherError::io(source_failed ? cache_file : install.path / temporary,
                                copied.error().code);
    }
}

// Gives the verified cache file the temporary's name without copying it: a second name for the
// same bytes when both lie on one file system (the cache file keeps its own name until the
// file is in place, so a failure later keeps it for the next run). Returns false when that is
// not possible here, and the caller copies.
bool link_into_temporary(const Install& install, const std::filesystem::path& cache_file,
                         const std::filesystem::path& temporary) {
    const auto linked = install.dir.link_in(cache_file, temporary);
    if (linked) {
        return true;
    }
    if (copies_instead_of_linking(linked.error().reason)) {
        return false;
    }
    throw beneath_error(install.path, linked.error());
}

// A download at the first of its addresses, then at the other copies of the tree.
DownloadJob download_job(const std::string& url, const std::string& sha256, std::uint64_t size,
                         const Manifest& manifest, std::string_view origin) {
    auto addresses = download_addresses(url, manifest, origin);
    DownloadJob job{std::move(addresses.front()), sha256, size};
    job.fallback_urls.assign(std::make_move_iterator(addresses.begin() + 1),
                             std::make_move_iterator(addresses.end()));
    return job;
}

// The download of a file's whole content: its compressed form where there is one this launcher
// can use, else the file itself (`raw`, also when the compressed form failed).
DownloadJob whole_file_job(const ManifestFile& file, const Manifest& manifest,
                           std::string_view origin, bool raw = false) {
    if (const CompressedForm* compressed = usable_compressed(file); compressed && !raw) {
        DownloadJob job =
            download_job(compressed->url, compressed->sha256, compressed->size, manifest, origin);
        job.replaceable = true; // by the file itself
        return job;
    }
    return download_job(file.url, file.sha256, file.size, manifest, origin);
}

// What each action downloads, in plan order. A patch's download is replaceable: when it cannot
// be had the run downloads the whole file instead. A local copy's is deferred, and so is the
// download of a file found in place already (`in_place`), which is never made.
std::vector<DownloadJob> download_jobs(const UpdatePlan& plan, const Manifest& manifest,
                                       std::string_view origin, const std::vector<bool>& in_place) {
    std::vector<DownloadJob> jobs;
    jobs.reserve(plan.actions.size());
    for (std::size_t index = 0; index < plan.actions.size(); ++index) {
        const PlanAction& action = plan.actions[index];
        if (in_place[index]) {
            jobs.push_back(whole_file_job(action.file, manifest, origin));
            jobs.back().deferred = true; // never made
            continue;
        }
        switch (action.kind()) {
        case ActionKind::patch: {
            const ManifestPatch& patch = *action.patch;
            jobs.push_back(download_job(patch.url, patch.sha256, patch.size, manifest, origin));
            jobs.back().replaceable = true;
            break;
        }
        case ActionKind::full:
            jobs.push_back(whole_file_job(action.file, manifest, origin));
            break;
        case ActionKind::local:
            // Made only when the copy fails.
            jobs.push_back(whole_file_job(action.file, manifest, origin));
            jobs.back().deferred = true;
            break;
        }
    }
    return jobs;
}

// What an action was planned to cost in downloads (a local copy: its file's bytes, which the
// run's progress counts too).
std::uint64_t planned_bytes(const PlanAction& action) {
    switch (action.kind()) {
    case ActionKind::full:
        return whole_download_size(action.file);
    case ActionKind::patch:
        return action.patch->size;
    case ActionKind::local:
        return action.file.size;
    }
    return 0;
}

// Whether the action's file is in place already: the install state records the release's content
// for it, and the file on disk is still what was recorded (by size and time, as planning's quick
// check judges, or by its digest when metadata is not trusted). A plan made before a run that
// was cancelled or failed lists files that run installed; they are not fetched again.
bool already_in_place(const PlanAction& action, const Install& install,
                      const InstallState& installed) {
    const auto tracked = installed.files.find(action.file.path);
    if (tracked == installed.files.end() || tracked->second.sha256 != action.file.sha256) {
        return false;
    }
    const auto inside = inside_path(action.file.path);
    const auto info = install.dir.stat(inside);
    if (!info || info->type != platform::EntryType::regular || info->size != tracked->second.size) {
        return false;
    }
    if (install.trust_metadata) {
        return info->mtime == tracked->second.mtime;
    }
    auto file = install.dir.open_regular(inside);
    if (!file) {
        return false;
    }
    try {
        return hash_file(*file, install.path / inside) == action.file.sha256;
    } catch (const LauncherError&) {
        return false; // fetched again, and any lasting fault shows there
    }
}

// What an action works with, besides the action itself.
struct ActionContext {
    const Manifest& manifest;
    std::string_view origin;
    const Install& install;
    DownloadQueue& downloads;
    const std::filesystem::path& tool;
    Counters& counters;
    EventSink& events;
    // For each content downloaded whole, the last action that does: a whole download that
    // stands in for a patch shares its cache file with a later action of the same content.
    const std::unordered_map<std::string, std::size_t>& last_whole_download;
};

// Whether the compressed form's download or decompression failed in a way the file itself may
// not share: an HTTP error, the wrong digest, a form that does not make the file. Not a cancel,
// a broken connection (the next run resumes the bytes kept) or the disk.
bool worth_another_way(const LauncherError& error, const CancelToken& cancel) {
    return !cancel.load() && error.kind() != ErrorKind::Network && error.kind() != ErrorKind::Io;
}

// Takes download `counters.i` on the caller's thread, with its progress and its log lines;
// `size` is what the download counts for once it is taken (or has failed).
std::filesystem::path take_download(const ActionContext& context, const std::string& phase,
                                    const std::string& path, std::uint64_t size) {
    Counters& counters = context.counters;
    std::filesystem::path cache_file;
    try {
        cache_file = context.downloads.take(
            counters.i,
            [&](std::uint64_t written, std::uint64_t expected) {
                emit_progress(
                    context.events,
                    progress(phase, path, counters, counters.done + std::min(written, expected)));
            },
            [&](const std::string& line) { emit_log(context.events, LogEvent{line}); });
    } catch (...) {
        counters.done += size; // what was shown of it stays counted
        throw;
    }
    counters.done += size;
    return cache_file;
}

// Makes the action's file in its temporary from the installed earlier content and the patch,
// and verifies it there. Throws when the patch cannot be had or does not lead to the file; the
// temporary is gone then.
void apply_patch(const PlanAction& action, const ActionContext& context,
                 const std::filesystem::path& inside,
                 const std::filesystem::path& temporary_inside) {
    const ManifestFile& file = action.file;
    const Install& install = context.install;
    Counters& counters = context.counters;
    const std::filesystem::path cache_file =
        take_download(context, "patch", file.path, action.patch->size);
    // The patch is of no use after this, whether it led to the file or not.
    struct RemoveCacheFile {
        const std::filesystem::path& path;
        ~RemoveCacheFile() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } remove_cache_file{cache_file};

    emit_progress(context.events, progress("apply", file.path, counters, counters.done));
    const bool verified = apply_patch_into_temporary(
        install.dir, install.path, inside, temporary_inside, install.work_dir,
        {context.tool, cache_file, file.path, action.patch->from_sha256, file.sha256, file.size});
    if (verified) {
        return;
    }
    // Copied in from another file system: the copy is what counts.
    auto result_file = install.dir.open_regular(temporary_inside);
    if (!result_file) {
        static_cast<void>(install.dir.remove_file(temporary_inside));
        throw beneath_error(install.path, result_file.error());
    }
    const std::string result = hash_file(*result_file, install.path / temporary_inside);
    if (result != file.sha256) {
        *result_file = platform::File();
        static_cast<void>(install.dir.remove_file(temporary_inside));
        throw LauncherError::hash_mismatch(file.path, file.sha256, result);
    }
}

// Copies a local action's source into a fresh temporary, hashing the bytes as they pass, with a
// "copy" progress event per piece. The source is opened through its install folder without
// following a link, and only as a regular file (never waiting on a FIFO). Throws when it cannot
// be read, has changed (more bytes than the file, or another digest) or a cancel comes; the
// temporary is gone then. What the temporary holds is what was hashed: it needs no second read.
void copy_local_into_temporary(const LocalSource& source, const ManifestFile& file,
                               const ActionContext& context,
                               const std::filesystem::path& temporary_inside,
                               const CancelToken& cancel) {
    const Install& install = context.install;
    Counters& counters = context.counters;
    const auto shown = source.path();
    auto folder = platform::Dir::open(source.install_dir);
    if (!folder) {
        throw LauncherError::io(source.install_dir, folder.error().code);
    }
    auto in = folder->open_regular(source.inside);
    if (!in) {
        throw beneath_error(source.install_dir, in.error());
    }
    std::optional<Sha256> digest;
    try {
        digest.emplace();
    } catch (const std::runtime_error&) {
        throw LauncherError::io(display_text(shown), "cannot start SHA-256");
    }
    in->advise(platform::Access::sequential);
    auto out = install.dir.create_new(temporary_inside);
    if (!out) {
        throw beneath_error(install.path, out.error());
    }
    try {
        constexpr std::size_t buffer_size = 1024 * 1024;
        const std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
        std::uint64_t copied = 0;
        emit_progress(context.events, progress("copy", file.path, counters, counters.done));
        for (;;) {
            if (cancel.load()) {
                throw LauncherError::message("cancelled");
            }
            const auto got = in->read(buffer.get(), buffer_size);
            if (!got) {
                throw LauncherError::io(shown, got.error().code);
            }
            if (*got == 0) {
                break;
            }
            copied += *got;
            if (copied > file.size) {
                throw LauncherError::io(display_text(shown), "changed since the check");
            }
            digest->update(buffer.get(), *got);
            if (const auto written = out->write_all(buffer.get(), *got); !written) {
                throw LauncherError::io(install.path / temporary_inside, written.error().code);
            }
            emit_progress(context.events,
                          progress("copy", file.path, counters, counters.done + copied));
        }
        if (const auto closed = out->close(); !closed) {
            throw LauncherError::io(install.path / temporary_inside, closed.error().code);
        }
        const std::string actual = digest->finish_hex();
        if (actual != file.sha256) {
            throw LauncherError::hash_mismatch(display_text(shown), file.sha256, actual);
        }
    } catch (...) {
        *out = platform::File();
        static_cast<void>(install.dir.remove_file(temporary_inside));
        throw;
    }
}

// The file's whole content in its temporary, from download `counters.i`.
struct WholeFile {
    // The download, to be removed once the file is in place.
    std::filesystem::path cache_file;
    // Whether the temporary's content is known to be the file's (a verified download that
    // merely gained a second name, or a decompression checked as it ran); a copy is hashed.
    bool verified = false;
};

// Makes the temporary from the file's compressed form, which the download brought. Throws
// when that form cannot be had or does not make the file; the temporary and the download are
// gone then.
std::filesystem::path decompress_into_temporary(const ManifestFile& file,
                                                const CompressedForm& compressed,
                                                const ActionContext& context,
                                                const std::filesystem::path& temporary_inside) {
    const Install& install = context.install;
    const auto cache_file = take_download(context, "download", file.path, compressed.size);
    auto out = install.dir.create_new(temporary_inside);
    if (!out) {
        throw beneath_error(install.path, out.error());
    }
    try {
        decompress_file(cache_file, file, *out, install.path / temporary_inside);
        if (const auto closed = out->close(); !closed) {
            throw LauncherError::io(install.path / temporary_inside, closed.error().code);
        }
    } catch (...) {
        *out = platform::File();
        static_cast<void>(install.dir.remove_file(temporary_inside));
        std::error_code ignored;
        std::filesystem::remove(cache_file, ignored);
        throw;
    }
    return cache_file;
}

WholeFile take_whole_file(const ManifestFile& file, const ActionContext& context,
                          const std::filesystem::path& temporary_inside,
                          const CancelToken& cancel) {
    const Install& install = context.install;
    if (const CompressedForm* compressed = usable_compressed(file)) {
        try {
            return {decompress_into_temporary(file, *compressed, context, temporary_inside), true};
        } catch (const LauncherError& error) {
            // The file itself is the way around a compressed form that cannot be had or is
            // damaged. A cancel, a broken connection or a disk that fails would stop it the same
            // way; the next run resumes the compressed bytes kept.
            if (!worth_another_way(error, cancel)) {
                throw;
            }
            emit_log(context.events,
                     LogEvent{"the compressed form of " + file.path + " could not be used (" +
                              error.display() + "); downloading the file itself"});
        }
        context.downloads.replace(context.counters.i,
                                  whole_file_job(file, context.manifest, context.origin, true));
        context.counters.grand += file.size;
    }
    WholeFile whole{take_download(context, "download", file.path, file.size), false};
    whole.verified = link_into_temporary(install, whole.cache_file, temporary_inside);
    if (!whole.verified) {
        copy_into_temporary(install, whole.cache_file, temporary_inside);
    }
    return whole;
}

// Installs one action's file; returns once the install state in memory has recorded it.
void install_action(const PlanAction& action, const ActionContext& context, InstallState& installed,
                    Checkpoints& checkpoints, const CancelToken& cancel, Keeper& keeper,
                    const UpdateRunOptions& options) {
    const ManifestFile& file = action.file;
    const Install& install = context.install;
    Counters& counters = context.counters;
    if (cancel.load()) {
        throw LauncherError::message("cancelled");
    }
    const auto destination = safe_join(install.path, file.path);
    const auto inside = inside_path(file.path);
    if (const auto made = install.dir.make_dirs(inside.parent_path()); !made) {
        throw beneath_error(install.path, made.error());
    }
    const auto temporary_inside = install_temporary(inside);
    const auto temporary = install.path / temporary_inside;

    // A copy on this machine that has changed or gone since the check costs this file a whole
    // download, not the update.
    bool copied = false;
    std::optional<std::string> copy_failure;
    if (action.is_local()) {
        // Takes the deferred download's turn, so the downloads after it go on meanwhile.
        context.downloads.take(counters.i, [](std::uint64_t, std::uint64_t) {});
        try {
            copy_local_into_temporary(*action.local, file, context, temporary_inside, cancel);
            copied = true;
        } catch (const LauncherError& error) {
            if (cancel.load()) {
                throw;
            }
            copy_failure = error.display();
            context.downloads.replace(counters.i,
                                      whole_file_job(file, context.manifest, context.origin));
            counters.grand += whole_download_size(file);
        }
        counters.done += file.size; // what was shown of it stays counted
    }

    // A patch that cannot be had, or does not lead to the file, costs this file a whole
    // download, not the update: the player gets the release either way.
    bool patched = false;
    std::optional<std::string> patch_failure;
    if (action.is_patch()) {
        try {
            apply_patch(action, context, inside, temporary_inside);
            patched = true;
        } catch (const LauncherError& error) {
            // Also when the installed file is gone or cannot be read: the whole file replaces it.
            if (cancel.load() || error.kind() == ErrorKind::Network) {
                throw;
            }
            patch_failure = error.display();
            context.downloads.replace(counters.i,
                                      whole_file_job(file, context.manifest, context.origin));
            counters.grand += whole_download_size(file);
        }
    }

    // A patched or copied file was verified as it was made.
    bool verified = patched || copied;
    std::filesystem::path cache_file;
    if (!patched && !copied) {
        WholeFile whole = take_whole_file(file, context, temporary_inside, cancel);
        cache_file = std::move(whole.cache_file);
        verified = whole.verified;
        if (patch_failure) {
            emit_log(context.events, LogEvent{"patch for " + file.path + " failed (" +
                                              *patch_failure + "); downloaded the whole file"});
        }
        if (copy_failure) {
            emit_log(context.events, LogEvent{"local copy of " + file.path + " failed (" +
                                              *copy_failure + "); downloaded the file"});
        }
    }
    // From here the temporary holds the verified file; whatever ends the run before it is in
    // place removes it (the download it came from stays for the next run).
    try {
        {
            auto result_file = install.dir.open_regular(temporary_inside);
            if (!result_file) {
                throw beneath_error(install.path, result_file.error());
            }
            if (!verified) {
                const std::string result = hash_file(*result_file, temporary);
                if (result != file.sha256) {
                    throw LauncherError::hash_mismatch(file.path, file.sha256, result);
                }
            }
            // Programs need their executable bits here; the manifest marks them, and the entry
            // point is one.
            if (file.exec || file.path == context.manifest.entry_point) {
                if (const auto made = result_file->make_executable(); !made) {
                    throw LauncherError::io(temporary, made.error().code);
                }
            }
        }
        // The patch source was the release's own earlier content (its digest was checked); a
        // whole file goes in over whatever is there.
        if (!patched) {
            const auto tracked = installed.files.find(file.path);
            keep_players_file(install, file.path, inside,
                              tracked != installed.files.end() ? &tracked->second : nullptr,
                              file.sha256, keeper);
        }
        // A folder in the file's place (the release turned it into a file) goes first when nothing
        // but empty folders is left in it; anything else there makes the rename fail.
        if (const auto there = install.dir.stat(inside);
            there && there->type == platform::EntryType::directory) {
            install.dir.prune_empty(inside, true);
        }
        rename_with_retries(install, temporary_inside, inside, options);
    } catch (...) {
        static_cast<void>(install.dir.remove_file(temporary_inside));
        throw;
    }
    const auto later = context.last_whole_download.find(file.sha256);
    const bool needed_later =
        later != context.last_whole_download.end() && later->second > counters.i;
    if (!cache_file.empty() && !needed_later) {
        std::error_code ignored;
        std::filesystem::remove(cache_file, ignored);
    }

    const auto placed = install.dir.stat(inside);
    if (!placed) {
        throw beneath_error(install.path, placed.error());
    }
    if (placed->type != platform::EntryType::regular) {
        throw LauncherError::io(destination,
                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    installed.files[file.path] = TrackedFile{file.sha256, placed->size, placed->mtime};
    checkpoints.finished(inside);
}

void run(const UpdateRunOptions& options, const Manifest& manifest, const UpdatePlan& plan,
         const std::string& channel, const std::filesystem::path& install_dir,
         Downloader& downloader, const std::filesystem::path& tool,
         const std::filesystem::path& data_dir, const Settings& settings, const CancelToken& cancel,
         EventSink& events, Keeper& keeper) {
    create_directories_or_throw(install_dir);
    Install install{install_dir, open_install_dir(install_dir),
                    is_default_install_dir(data_dir, settings), !settings.deep_verify,
                    downloader.dir()};
    // One run per install directory, whichever data directory each launcher uses.
    const platform::FileLock lock = lock_install_dir(install.dir, install_dir);
    remove_stale_cache_files(downloader.dir(), stale_cache_age);
    remove_stale_patch_folders(downloader.dir(), stale_patch_folder_age);
    check_free_space(plan, install_dir, downloader.dir());

    // From here on the install directory is reached only through the directory opened above:
    // its path may lead elsewhere by now.
    InstallState installed = load_install_state(install.dir);
    Counters counters;
    counters.n = plan.actions.size();
    // Progress counts the bytes copied from other installs with those downloaded: both are the
    // run's work, and a copy of a large file should move the bar too.
    std::uint64_t work = plan.download_bytes;
    for (const auto& action : plan.actions) {
        if (action.is_local()) {
            work += action.file.size;
        }
    }
    counters.grand = work == 0 ? 1 : work;
    std::vector<bool> in_place(plan.actions.size(), false);
    const auto find_in_place = [&] {
        for (std::size_t index = 0; index < plan.actions.size(); ++index) {
            in_place[index] = already_in_place(plan.actions[index], install, installed);
        }
    };
    find_in_place();
    // Before the first download: a run installs each file as soon as its download is verified,
    // so the install directory changes while the later downloads still run.
    refuse_files_in_use(plan, install, in_place);
    if (remove_dropped(manifest, plan, install, installed, options.windows_names, keeper)) {
        // A file renamed to the spelling the release lists needs no download.
        find_in_place();
    }
    // New files reach stable storage before a save vouches for them: the quick check of the
    // next run trusts an entry's size and time, also after a power cut.
    Checkpoints checkpoints(options, install, installed);
    try {
        // The downloads of the following actions run while an action installs; leaving this
        // block stops those still running, and their cache files keep what they received.
        const std::string origin = effective_origin(settings);
        DownloadQueue downloads(downloader, download_jobs(plan, manifest, origin, in_place), cancel,
                                options.transfers_ahead);
        std::unordered_map<std::string, std::size_t> last_whole_download;
        for (std::size_t index = 0; index < plan.actions.size(); ++index) {
            if (plan.actions[index].kind() == ActionKind::full && !in_place[index]) {
                last_whole_download[plan.actions[index].file.sha256] = index;
            }
        }
        const ActionContext context{manifest, origin,   install, downloads,
                                    tool,     counters, events,  last_whole_download};
        for (const auto& action : plan.actions) {
            if (in_place[counters.i]) {
                if (cancel.load()) {
                    throw LauncherError::message("cancelled");
                }
                downloads.take(counters.i, [](std::uint64_t, std::uint64_t) {});
                counters.done += planned_bytes(action);
            } else {
                install_action(action, context, installed, checkpoints, cancel, keeper, options);
            }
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
    // The release's place in the order of the channel its check asked for (not the one the
    // settings name now): the floor of later checks of that channel even when the record of
    // accepted releases is lost.
    installed.channel = manifest.sequence ? channel : std::string();
    installed.sequence = manifest.sequence;
    checkpoints.save();
    emit_progress(events,
                  {"done", "", counters.n, counters.n, counters.grand, counters.grand, 100.0});
}

} // namespace

bool copies_instead_of_linking(platform::Reason reason) {
    // Another file system, or one that cannot give the file one more name: the bytes are copied.
    // Any other failure (a link planted on the way, a full disk, a denied access) is the run's.
    return reason == platform::Reason::cross_device || reason == platform::Reason::unsupported ||
           reason == platform::Reason::too_many_links;
}

std::filesystem::path temporary_beside(const std::filesystem::path& destination) {
    // With no extension the old extension is empty, which leaves two dots (README..brimvaletmp).
    auto name = destination.filename();
    name += destination.has_extension() ? ".brimvaletmp" : "..brimvaletmp";
    return destination.parent_path() / name;
}

std::filesystem::path install_temporary(const std::filesystem::path& inside) {
    auto beside = temporary_beside(inside);
    if (platform::fits_name_limit(beside.filename())) {
        return beside;
    }
    // The release's path of the file names its temporary, so every run of every launcher picks
    // the same one for it, and a leftover is found and replaced.
    const std::u8string path = inside.generic_u8string();
    const std::string digest =
        sha256_hex(std::string_view(reinterpret_cast<const char*>(path.data()), path.size()));
    return inside.parent_path() /
           platform::path_from_utf8(std::string(short_temporary_prefix) + digest.substr(0, 8));
}

std::vector<KeptFile> apply_update(const std::filesystem::path& data_dir, const Settings& settings,
                                   const CheckedRelease& release,
                                   const std::filesystem::path& resource_dir,
                                   const CancelToken& cancel, EventSink& events,
                                   const UpdateRunOptions& options) {
    const Manifest& manifest = release.manifest;
    const UpdatePlan& plan = release.plan;
    const auto install_dir = install_dir_for(data_dir, settings);
    // A release checked for another channel or backend, or a plan made against another folder,
    // would put the wrong files there (the live channel's in the test channel's folder, say).
    if (release.install_dir != install_dir || release.channel != settings.channel ||
        release.origin != effective_origin(settings)) {
        throw LauncherError::message(
            "the settings changed since the last check; check for updates again");
    }
    require_valid_install_dir(install_dir);
    refuse_non_file_targets(manifest, plan, install_dir);
    // The player's limit holds for every download of this run together; a limit saved while the
    // run goes on holds from the next one.
    HttpLimits limits = Downloader::default_limits;
    limits.max_rate = std::min(settings.download_limit_kbps, max_download_limit_kbps) * 1000;
    Downloader downloader(downloads_dir(data_dir), limits);
    const auto tool = find_hpatchz(resource_dir);
    Keeper keeper{events, {}};
    try {
        run(options, manifest, plan, release.channel, install_dir, downloader, tool, data_dir,
            settings, cancel, events, keeper);
    } catch (const LauncherError& error) {
        emit_log(events, {"update failed: " + error.display()});
        throw;
    }
    return std::move(keeper.kept);
}

} // namespace brimvale
