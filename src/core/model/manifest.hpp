#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brimvale {

/// A compressed copy of a file's content, offered beside the whole file: fewer bytes to
/// download, decompressed by the launcher and checked against the file's own size and digest.
/// `size`, `sha256` and `url` describe the compressed bytes themselves.
struct CompressedForm {
    /// The compression format; launchers use only the formats they know ("zstd") and otherwise
    /// download the whole file.
    std::string algorithm;
    std::uint64_t size = 0;
    std::string sha256;
    std::string url;

    bool operator==(const CompressedForm&) const = default;
};

/// The one compression format this launcher decompresses: zstd frames.
inline constexpr std::string_view zstd_algorithm = "zstd";

/// One file of a release.
struct ManifestFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    std::string url;
    bool exec = false;
    /// Absent in manifests of publishers that offer none; absent keys are not written back.
    std::optional<CompressedForm> compressed = std::nullopt;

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
    /// Which address the release belongs to: "client" or "launcher". Absent in manifests of
    /// publishers that do not sign it; absent keys are not written back.
    std::optional<std::string> kind;
    /// The release's place in the order of its kind and channel; later releases have larger ones.
    std::optional<std::uint64_t> sequence;
    /// RFC 3339 time after which the release information must no longer be trusted.
    std::optional<std::string> expires;
    /// Other base URLs that serve the same tree: each holds every file and patch under the path
    /// its URL has below the manifest's own base ("files/{sha256}", "patches/{from}-{to}").
    /// Every byte is checked by digest, so no mirror is trusted.
    std::optional<std::vector<std::string>> mirrors;

    bool operator==(const Manifest&) const = default;
};

/// 64 lowercase hexadecimal characters: how every digest in a manifest is written.
bool is_lowercase_digest(std::string_view text);

/// An absolute http or https URL with a host, and nothing in it that a request would have to
/// escape or could read otherwise (white space, control characters, a backslash).
bool is_http_url(std::string_view url);

/// An RFC 3339 date and time ("2026-12-01T12:00:00Z", an offset such as "+02:00" or a fraction
/// of a second allowed, and ignored); nothing when `text` is not one. In whole seconds, which
/// cover every year a text can name.
std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text);

/// `time` as RFC 3339 in UTC: "2026-12-01T12:00:00Z".
std::string format_rfc3339_utc(std::chrono::sys_seconds time);

/// An absolute http or https URL with a host, to which a relative path can be appended as it is:
/// no query, fragment, backslash, white space or control character, and valid UTF-8.
bool is_base_url(std::string_view url);

/// The path below its base URL under which every copy of a published tree serves a file or
/// patch: the last two segments of `url` when the first is "files" or "patches"
/// ("files/{sha256}", "patches/{from}-{to}"). Nothing for any other URL.
std::optional<std::string> tree_path_of(std::string_view url);

/// The addresses to fetch a file or patch from, in the order to try them: `url`, then its tree
/// path below each of the manifest's mirrors, then below `origin`, the server the manifest came
/// from. When `origin` is itself one of the mirrors (the player chose that copy of the tree), it
/// comes first. Each address is listed once; a URL without a tree path has no other.
std::vector<std::string> download_addresses(std::string_view url, const Manifest& manifest,
                                            std::string_view origin);

/// The compressed form of `file` this launcher can use instead of the whole file, or nullptr.
const CompressedForm* usable_compressed(const ManifestFile& file);

/// What a whole download of `file` costs: its usable compressed form's size, else its own.
std::uint64_t whole_download_size(const ManifestFile& file);

/// Reads a manifest document with the strict JSON rules; throws json_read::Error naming the field.
Manifest parse_manifest(std::string_view bytes);

/// parse_manifest through the general reader alone: the whole JSON document first, then the
/// records read out of it. It gives every refusal its words; parse_manifest takes a quicker path
/// for plain texts, which must read as they read here.
Manifest read_manifest_document(std::string_view bytes);

nlohmann::ordered_json to_json(const CompressedForm& compressed);
nlohmann::ordered_json to_json(const ManifestFile& file);
nlohmann::ordered_json to_json(const ManifestPatch& patch);
nlohmann::ordered_json to_json(const Manifest& manifest);

} // namespace brimvale
