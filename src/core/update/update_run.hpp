#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/settings.hpp"
#include "core/model/update_plan.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/result.hpp"
#include "core/update/operation.hpp"

namespace brimvale {

/// How an update run treats the disk.
struct UpdateRunOptions {
    /// New files reach stable storage before the install state that vouches for them is saved.
    /// Only a benchmark measuring what this costs turns it off.
    bool durable = true;
    /// Finished files are recorded in memory at once; the install state is saved (a checkpoint)
    /// once this long or this many files have passed since the last save, and always before the
    /// run returns.
    std::chrono::milliseconds checkpoint_interval{500};
    std::size_t checkpoint_files = 1000;
    /// How many downloads of the following actions may run while an action installs.
    std::size_t transfers_ahead = 8;
    /// A file is put in place by a rename, which fails while another program (a virus scanner,
    /// an indexer) holds the destination for a moment: it is tried this many times, waiting
    /// `rename_backoff` × the number of the failed attempt before the next (120, 240, 360,
    /// 480 ms).
    int rename_attempts = 5;
    std::chrono::milliseconds rename_backoff{120};
    /// Waits that long; empty, the run sleeps. Tests count the waits instead of sitting them out.
    std::function<void(std::chrono::milliseconds)> wait;
    /// Whether names in the install folder compare as Windows compares them, without regard to
    /// case: a dropped path that differs from a listed one only by case is the listed file, and
    /// takes its new spelling instead of being deleted. The system's own rule; tests of the
    /// Windows behaviour elsewhere ask for it.
    bool windows_names = platform::names_follow_windows_rules();
};

/// A file of the player's that a run kept under another name rather than replace or delete it.
struct KeptFile {
    /// The file's path in the manifest.
    std::string path;
    /// Where its content is now, relative to the install directory, "/"-separated.
    std::string kept_as;

    bool operator==(const KeptFile&) const = default;
};

/// Carries out the plan of `release`: downloads into the data directory's cache, patches with the
/// hpatchz found in `resource_dir`, verifies and puts every file in place, removes dropped files
/// and records the new release. A raised `cancel` stops it at its next file; events go to
/// `events`. The caller holds the busy guard. Throws Message "the settings changed since the last
/// check; check for updates again" when `settings` name another install directory, channel or
/// backend origin than the check of `release` ran under.
///
/// In a folder the player chose (not the channel's own), a file the release replaces or drops
/// whose content is neither what the launcher installed there nor what takes its place is kept
/// beside it (kept_copy_name) and told of in a log event; the run returns those files.
std::vector<KeptFile> apply_update(const std::filesystem::path& data_dir, const Settings& settings,
                                   const CheckedRelease& release,
                                   const std::filesystem::path& resource_dir,
                                   const CancelToken& cancel, EventSink& events,
                                   const UpdateRunOptions& options = {});

/// The temporary a new file is written to beside its destination: the extension becomes the old
/// extension followed by ".brimvaletmp" (game.exe → game.exe.brimvaletmp, README →
/// README..brimvaletmp).
std::filesystem::path temporary_beside(const std::filesystem::path& destination);

/// What the name of a short temporary begins with.
inline constexpr std::string_view short_temporary_prefix = ".bvtmp-";

/// The temporary an update run writes the release's file at `inside` (its path relative to the
/// install directory) through: temporary_beside(inside), unless that name is too long for the
/// file system (platform::fits_name_limit); then ".bvtmp-" and the first 8 hexadecimal digits of
/// the SHA-256 of `inside` ("/"-separated) in the same folder.
std::filesystem::path install_temporary(const std::filesystem::path& inside);

/// Whether a verified download that could not be linked into the install folder for `reason` is
/// copied there instead: when the two lie on different file systems, or the file system cannot
/// give the file one more name. Any other failure ends the run.
bool copies_instead_of_linking(platform::Reason reason);

} // namespace brimvale
