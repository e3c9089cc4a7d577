#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/model/manifest.hpp"
#include "failure.hpp"
#include "tree.hpp"

// The release history of a channel: one record per published release, holding its manifest
// (whose digests name the old content in files/) and its place in the publishing order. Later
// publishes take their sequence from it and make their patches from its newest records.
namespace brimvale::dist {

struct ReleaseRecord {
    /// Publishing order within the channel, from 1.
    std::uint64_t sequence = 0;
    Manifest manifest;
    /// The version that was live when a rollback put this release back.
    std::optional<std::string> rollback_from;
    /// The record's file.
    std::filesystem::path file;
};

/// A record that cannot be read, named in the text.
class UnreadableRecord : public Failure {
public:
    UnreadableRecord(std::filesystem::path file, const std::string& why);
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

struct History {
    /// Every readable record, the newest (highest sequence) first.
    std::vector<ReleaseRecord> releases;
    /// One line per record that could not be read (only when not strict; such records are
    /// skipped).
    std::vector<std::string> warnings;

    const ReleaseRecord* newest() const { return releases.empty() ? nullptr : &releases.front(); }
    std::uint64_t highest_sequence() const { return releases.empty() ? 0 : newest()->sequence; }
};

/// The history of a kind and channel. With `strict`, a record that cannot be read throws
/// UnreadableRecord; otherwise it becomes a warning. A history folder that cannot be listed
/// throws Failure.
History load_history(const std::filesystem::path& root, const Target& target, bool strict);

/// Reads one record; throws UnreadableRecord.
ReleaseRecord read_record(const std::filesystem::path& file);

/// The history's record files, temporaries (dot names) and set-aside records left out.
std::vector<std::filesystem::path> record_files(const std::filesystem::path& dir);

std::filesystem::path record_file(const std::filesystem::path& root, const Target& target,
                                  const std::string& release_id);

/// The record's JSON text: {"sequence": n, "manifest": {...}} with "rollback_from" after them
/// when set.
std::string record_json(const ReleaseRecord& record);

/// Every kind and channel with a history or a published manifest in the tree: the client
/// channels by name, then the launcher.
std::vector<Target> known_targets(const std::filesystem::path& root);

/// Every patch (its file name in patches/ and its SHA-256) that some release of any history
/// lists; unreadable records are skipped.
std::set<std::pair<std::string, std::string>> recorded_patches(const std::filesystem::path& root);

} // namespace brimvale::dist
