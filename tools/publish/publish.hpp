#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/manifest.hpp"
#include "tree.hpp"

namespace brimvale::dist {

/// What a run asks for: a new release, a deliberate change of the live release's content, or
/// an earlier release put back.
enum class Mode { publish, replace, rollback };

struct PublishOptions {
    std::filesystem::path root;
    std::filesystem::path secret_key;
    /// The public http or https address of the tree. A rollback keeps the live release's when
    /// it is empty.
    std::string base_url;
    /// Other base URLs serving the same tree. Nothing given: none for a publish, the live
    /// release's for a rollback.
    std::optional<std::vector<std::string>> mirrors;
    Target target;
    Mode mode = Mode::publish;
    /// The release's version; for a rollback, the earlier version to put back.
    std::string version;
    /// The version when not given (the live release's for --replace).
    std::optional<std::string> release_id;
    std::string entry_point;
    std::optional<std::filesystem::path> notes_file;
    std::string notes_url;
    std::string min_launcher;
    /// How many earlier releases of the channel patches are made from.
    std::size_t patch_history = 3;
    /// Whether new patches of executables go through the code transform (patch format version
    /// 2, which appliers older than it cannot read).
    bool code_transform = true;
    /// Whether files get compressed copies (files/{sha256}.zst) where they pay.
    bool compress = true;
    std::string product = "brimvale";
    /// The release's files (not used by a rollback).
    std::filesystem::path release_dir;
    /// The release's sequence; by default one above the highest the tree knows. A given one
    /// must be above that too, and at most 2^63.
    std::optional<std::uint64_t> sequence;
    /// How long launchers may trust the release information, counted from the release time;
    /// none when not given (a rollback keeps the live release's span).
    std::optional<std::chrono::seconds> expires_in;
    /// The release time to sign; now when not given.
    std::optional<std::chrono::sys_seconds> released_at;
    /// Everything up to writing; nothing is written.
    bool dry_run = false;
    /// How long to wait for another publish that holds the tree.
    std::chrono::seconds wait{0};
};

/// A duration such as "90s", "45m", "12h", "30d" or "8w"; nothing when `text` is not one.
std::optional<std::chrono::seconds> parse_duration(std::string_view text);

/// The largest sequence a publish takes, so that every later release has room above it.
inline constexpr std::uint64_t max_sequence = std::uint64_t{1} << 63;

enum class Outcome {
    /// A new release went live.
    published,
    /// The live release already is this version with this content; nothing was written.
    unchanged,
    /// The live release signed again (a new expiry, base URL or mirrors) with the same content.
    resigned,
    /// The live version with other content (--replace).
    replaced,
    /// An earlier release put back under a new sequence.
    rolled_back,
};

struct PublishResult {
    Outcome outcome = Outcome::published;
    bool dry_run = false;
    /// The signed release (for `unchanged`, the live one).
    Manifest manifest;
    /// The release that was live before, if any.
    std::optional<Manifest> previous;
    /// Contents that files/ did not hold yet, and their bytes.
    std::size_t new_files = 0;
    std::uint64_t new_file_bytes = 0;
    /// Stored contents that did not match their digest and were written again from the release.
    std::size_t repaired_files = 0;
    /// Patches made by this run, and their bytes (the rest were already in patches/).
    std::size_t new_patches = 0;
    std::uint64_t new_patch_bytes = 0;
    /// Patches found in patches/ damaged or not recorded by any release, and made again.
    std::size_t repaired_patches = 0;
    /// Compressed copies made by this run, and their bytes (the rest were already in files/).
    std::size_t new_compressed = 0;
    std::uint64_t new_compressed_bytes = 0;
    /// Compressed copies found in files/ that did not decompress to their content, made again.
    std::size_t repaired_compressed = 0;
    /// Download bytes the manifest's patches save against whole files (one updater per path).
    std::uint64_t patch_bytes_saved = 0;
    /// Things the operator should know that did not stop the run.
    std::vector<std::string> warnings;
};

/// Publishes into the tree under its lock: checks the release against the live one and the
/// history (refusing, with nothing written, what would hurt players), stores its files, makes
/// patches from the newest earlier releases, records the release, and signs and writes its
/// manifest envelope, which is the last thing written. Throws Failure (or LauncherError) and
/// leaves the published envelope untouched on any failure.
PublishResult publish(const PublishOptions& options, bool show_progress);

} // namespace brimvale::dist
