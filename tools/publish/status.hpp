#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/manifest.hpp"
#include "tree.hpp"

// What a tree serves: per kind and channel the live release, and what the tree holds that no
// live release needs any more.
namespace brimvale::dist {

struct ChannelStatus {
    Target target;
    /// The live release, verified; nothing when the address holds none or one that does not
    /// verify (`problem` says which).
    std::optional<Manifest> manifest;
    std::optional<std::string> problem;
    /// The version a rollback put this release back from.
    std::optional<std::string> rollback_from;
    std::uint64_t bytes = 0;
    /// Files offered in a compressed form, and the bytes of those forms.
    std::size_t compressed = 0;
    std::uint64_t compressed_bytes = 0;
    std::size_t patches = 0;
    std::uint64_t patch_bytes = 0;
    /// The versions of the history the patches on offer start from, oldest first.
    std::vector<std::string> patches_from;
};

struct Usage {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
};

struct TreeStatus {
    std::filesystem::path root;
    std::chrono::sys_seconds at;
    std::vector<ChannelStatus> channels;
    /// files/ without the compressed copies, which are counted on their own.
    Usage files;
    Usage compressed;
    Usage patches;
    /// Every regular file below the root.
    std::uint64_t total_bytes = 0;
    /// Contents of files/ (compressed copies apart) and patches/ that no live release names.
    Usage unreferenced_files;
    Usage unreferenced_compressed;
    Usage unreferenced_patches;
};

/// Reads the tree's manifests, verified with `public_key`, and measures its folders; `at` is the
/// time expiries are counted from.
TreeStatus tree_status(const std::filesystem::path& root, const std::string& public_key,
                       std::chrono::sys_seconds at);

/// The report for scripts: keys always present and in a fixed order, null where a value is
/// absent.
nlohmann::ordered_json to_json(const TreeStatus& status);

/// The report for people, one line per fact.
std::string to_text(const TreeStatus& status);

} // namespace brimvale::dist
