#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/model/manifest.hpp"
#include "tree.hpp"

// The release history of a channel: one record per published release, holding its manifest
// (whose digests name the old content in files/) and its place in the publishing order. Later
// publishes make their patches from the newest records.
namespace brimvale::dist {

struct ReleaseRecord {
    /// Publishing order within the channel, from 1.
    std::uint64_t sequence = 0;
    Manifest manifest;
};

struct History {
    /// The newest records first, the one with the release id being published left out.
    std::vector<ReleaseRecord> releases;
    /// The sequence number the next record takes.
    std::uint64_t next_sequence = 1;
    /// One line per record that could not be read; such records are skipped.
    std::vector<std::string> warnings;
};

History load_history(const std::filesystem::path& root, const Target& target,
                     const std::string& release_id);

std::filesystem::path record_file(const std::filesystem::path& root, const Target& target,
                                  const std::string& release_id);

/// The record's JSON text: {"sequence": n, "manifest": {...}}.
std::string record_json(const ReleaseRecord& record);

} // namespace brimvale::dist
