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

struct PublishOptions {
    std::filesystem::path root;
    std::filesystem::path secret_key;
    std::string base_url;
    Target target;
    std::string version;
    /// The version when not given.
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
    std::string product = "brimvale";
    std::filesystem::path release_dir;
    /// The release's sequence; by default one above the highest in the release history. A
    /// given one must be above that too.
    std::optional<std::uint64_t> sequence;
    /// How long launchers may trust the release information; none when not given.
    std::optional<std::chrono::seconds> expires_in;
};

/// A duration such as "90s", "45m", "12h", "30d" or "8w"; nothing when `text` is not one.
std::optional<std::chrono::seconds> parse_duration(std::string_view text);

struct PublishResult {
    Manifest manifest;
    /// Files whose content was not yet in files/.
    std::size_t new_files = 0;
    /// Patches written by this publish (the rest of the manifest's patches were already there).
    std::size_t new_patches = 0;
    /// Download bytes the manifest's patches save against whole files (one updater per path).
    std::uint64_t patch_bytes_saved = 0;
    /// Things the operator should know that did not stop the publish.
    std::vector<std::string> warnings;
};

/// Publishes the release directory into the tree: stores its files, makes patches from the
/// newest earlier releases, records the release, and signs and writes its manifest envelope,
/// which is the last thing written. Throws Failure (or LauncherError) and leaves the published
/// envelope untouched on any failure.
PublishResult publish(const PublishOptions& options, bool show_progress);

} // namespace brimvale::dist
