#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manifest.hpp"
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
    std::string product = "brimvale";
    std::filesystem::path release_dir;
};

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
