#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brimvale {

/// One file of a release.
struct ManifestFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    std::string url;
    bool exec = false;

    bool operator==(const ManifestFile&) const = default;
};

/// A binary patch that turns the file content `from_sha256` into `to_sha256`.
struct ManifestPatch {
    std::string path;
    std::string from_sha256;
    std::string to_sha256;
    std::uint64_t size = 0;
    std::string sha256;
    std::string url;
    std::string algorithm;

    bool operator==(const ManifestPatch&) const = default;
};

/// A release: its identity, its files and the patches on offer.
struct Manifest {
    std::int64_t schema = 0;
    std::string product;
    std::string channel;
    std::string version;
    std::string release_id;
    std::string released_at;
    std::string entry_point;
    std::string min_launcher;
    std::string notes;
    std::string notes_url;
    std::uint64_t total_size = 0;
    std::vector<ManifestFile> files;
    std::map<std::string, std::vector<ManifestPatch>> patches;

    bool operator==(const Manifest&) const = default;
};

/// Reads a manifest document with the strict JSON rules; throws json_read::Error naming the field.
Manifest parse_manifest(std::string_view bytes);

nlohmann::ordered_json to_json(const ManifestFile& file);
nlohmann::ordered_json to_json(const ManifestPatch& patch);
nlohmann::ordered_json to_json(const Manifest& manifest);

} // namespace brimvale
