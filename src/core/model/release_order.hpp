#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/model/install_state.hpp"
#include "core/model/manifest.hpp"

// What keeps a server from offering an older signed release, one signed for another address,
// channel or product, or one whose information has run out: the signed `kind`, `channel`,
// `product`, `sequence` and `expires` of a manifest, checked against what the launcher asked for
// and what it accepted or installed before. Manifests without `kind` and `sequence` pass as they
// always did.
namespace brimvale {

/// Which address a manifest was fetched from.
enum class ManifestKind { Client, Launcher };

/// "client" or "launcher", as manifests write it.
std::string_view kind_text(ManifestKind kind) noexcept;

/// What a check asked for: the kind of address, the channel it named and the product this
/// launcher installs. A signed release must match it, and what was accepted is recorded under it,
/// never under what a manifest says of itself.
struct ReleaseRequest {
    ManifestKind kind = ManifestKind::Client;
    std::string channel;
    std::string product;
};

/// The request of a check of `kind` on `channel` for the product this launcher was built for.
ReleaseRequest release_request(ManifestKind kind, std::string channel);

/// The newest release this launcher accepted for one kind and channel.
struct AcceptedRelease {
    std::uint64_t sequence = 0;
    /// SHA-256 of the signed manifest bytes; empty when only the sequence is known (a floor taken
    /// from the install state).
    std::string payload_sha256;
    std::string version;

    bool operator==(const AcceptedRelease&) const = default;
};

/// Keyed by "{kind}/{channel}", the kind and channel a check asked for.
using AcceptedReleases = std::map<std::string, AcceptedRelease>;

/// "accepted-releases.json" in the data directory.
std::filesystem::path accepted_releases_file(const std::filesystem::path& data_dir);

/// The record as read from the data directory.
struct AcceptedRecord {
    /// Every entry that could be read.
    AcceptedReleases releases;
    /// The file is there but could not be read whole: truncated, not an object, an entry with a
    /// missing or mistyped field, oversized, or not readable at all. A missing file is not
    /// damaged.
    bool damaged = false;
};

/// Never fails: what cannot be read is left out and marked as damage.
AcceptedRecord read_accepted_releases(const std::filesystem::path& data_dir);

/// The readable entries of the record; a missing or damaged file counts as empty where it cannot
/// be read.
AcceptedReleases load_accepted_releases(const std::filesystem::path& data_dir);

/// Writes the file through a temporary that is flushed and renamed over it. Throws Io.
void save_accepted_releases(const std::filesystem::path& data_dir,
                            const AcceptedReleases& accepted);

/// Raises the entry of `request` to `sequence` when it is lower or missing (the floor the install
/// state gives; its payload digest is unknown).
void raise_floor(AcceptedReleases& accepted, const ReleaseRequest& request, std::uint64_t sequence,
                 const std::string& version);

/// The floor a client check works against: the record of the data directory, raised to the
/// release the install state holds when that was installed from the requested channel. A record
/// that is damaged is rebuilt from what still reads and the install state, and written back
/// (best effort) under `lock`; `rebuilt` says so, for the caller to report once. `installed` is
/// null for checks that have no install state (the launcher's own).
AcceptedReleases floor_for_check(const std::filesystem::path& data_dir, std::mutex& lock,
                                 const ReleaseRequest& request, const InstallState* installed,
                                 bool& rebuilt);

/// The checks a verified manifest passes before anything uses it, in this order: a `kind` that
/// names the other address; with a `kind`, a `channel` or `product` other than requested; a
/// `sequence` below (or equal to, with other content) the one accepted for the request; an
/// `expires` at or before `now`. Throws Message.
void check_release(const Manifest& manifest, const std::string& payload_sha256,
                   const ReleaseRequest& request, const AcceptedReleases& accepted,
                   std::chrono::system_clock::time_point now);

/// Records the manifest as the newest accepted for the request when it carries a sequence;
/// returns whether `accepted` changed.
bool note_accepted(AcceptedReleases& accepted, const Manifest& manifest,
                   const std::string& payload_sha256, const ReleaseRequest& request);

/// After a check has succeeded: notes the manifest in the file of the data directory. `lock`
/// serialises the launcher's own updates of the file. Best effort: a file that cannot be written
/// leaves the check successful and the older record in place.
void remember_release(const std::filesystem::path& data_dir, std::mutex& lock,
                      const Manifest& manifest, const std::string& payload_sha256,
                      const ReleaseRequest& request);

} // namespace brimvale
