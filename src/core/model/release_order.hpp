#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/model/manifest.hpp"

// What keeps a server from offering an older signed release, one signed for the other address,
// or one whose information has run out: the signed `kind`, `sequence` and `expires` of a
// manifest, checked against what this launcher accepted before. Manifests without these keys
// pass as they always did.
namespace brimvale {

/// Which address a manifest was fetched from.
enum class ManifestKind { Client, Launcher };

/// "client" or "launcher", as manifests write it.
std::string_view kind_text(ManifestKind kind) noexcept;

/// The newest release this launcher accepted for one kind and channel.
struct AcceptedRelease {
    std::uint64_t sequence = 0;
    /// SHA-256 of the signed manifest bytes.
    std::string payload_sha256;
    std::string version;

    bool operator==(const AcceptedRelease&) const = default;
};

/// Keyed by "{kind}/{channel}", the channel as the manifest names it.
using AcceptedReleases = std::map<std::string, AcceptedRelease>;

/// "accepted-releases.json" in the data directory.
std::filesystem::path accepted_releases_file(const std::filesystem::path& data_dir);

/// Never fails: a missing, damaged or oversized file counts as empty.
AcceptedReleases load_accepted_releases(const std::filesystem::path& data_dir);

/// Writes the file through a temporary that is flushed and renamed over it. Throws Io.
void save_accepted_releases(const std::filesystem::path& data_dir,
                            const AcceptedReleases& accepted);

/// The checks a verified manifest passes before anything uses it, in this order: a `kind` that
/// names the other address, a `sequence` below (or equal to, with other content) the one
/// accepted before, an `expires` at or before `now`. Throws Message.
void check_release(const Manifest& manifest, const std::string& payload_sha256,
                   ManifestKind expected, const AcceptedReleases& accepted,
                   std::chrono::system_clock::time_point now);

/// Records the manifest as the newest accepted for its kind and channel when it carries a
/// sequence; returns whether `accepted` changed.
bool note_accepted(AcceptedReleases& accepted, const Manifest& manifest,
                   const std::string& payload_sha256, ManifestKind kind);

/// After a check of `kind` has succeeded: notes the manifest in the file of the data directory.
/// `lock` serialises the launcher's own updates of the file. Best effort: a file that cannot be
/// written leaves the check successful and the older record in place.
void remember_release(const std::filesystem::path& data_dir, std::mutex& lock,
                      const Manifest& manifest, const std::string& payload_sha256,
                      ManifestKind kind);

} // namespace brimvale
