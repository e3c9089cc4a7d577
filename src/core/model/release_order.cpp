#include "core/model/release_order.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "core/build_config.hpp"
#include "core/model/error.hpp"
#include "core/model/json_read.hpp"
#include "core/model/paths.hpp"
#include "core/model/text.hpp"
#include "core/platform/files.hpp"

namespace brimvale {

namespace {

constexpr const char* file_name = "accepted-releases.json";
// A few entries of a hundred bytes each; anything near this size is not the launcher's file.
constexpr std::uint64_t file_size_limit = std::uint64_t{1} << 20;

std::string key_for(const ReleaseRequest& request) {
    return std::string(kind_text(request.kind)) + "/" + request.channel;
}

} // namespace

std::string_view kind_text(ManifestKind kind) noexcept {
    switch (kind) {
    case ManifestKind::Client:
        return "client";
    case ManifestKind::Launcher:
        return "launcher";
    }
    return "client"; // unreachable: the switch names every kind
}

std::filesystem::path accepted_releases_file(const std::filesystem::path& data_dir) {
    return data_dir / file_name;
}

ReleaseRequest release_request(ManifestKind kind, std::string channel) {
    return {kind, std::move(channel), std::string(build::product)};
}

AcceptedRecord read_accepted_releases(const std::filesystem::path& data_dir) {
    const std::filesystem::path file = accepted_releases_file(data_dir);
    const auto bytes = platform::read_file(file, file_size_limit);
    if (!bytes) {
        // Only a file that is not there at all is no damage.
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(file, ec);
        return {{}, status.type() != std::filesystem::file_type::not_found};
    }
    AcceptedRecord record;
    try {
        const json_read::Json document = json_read::parse(*bytes);
        if (!document.is_object()) {
            return {{}, true};
        }
        // Each entry stands alone: one that does not read is left out, the others are kept.
        for (const auto& [key, value] : document.items()) {
            try {
                const json_read::ObjectReader entry(value, key);
                record.releases[key] = {entry.required_u64("sequence"),
                                        entry.required_string("sha256"),
                                        entry.string_or("version", "")};
            } catch (const json_read::Error&) {
                record.damaged = true;
            }
        }
    } catch (const json_read::Error&) {
        return {{}, true};
    }
    return record;
}

AcceptedReleases load_accepted_releases(const std::filesystem::path& data_dir) {
    return read_accepted_releases(data_dir).releases;
}

void save_accepted_releases(const std::filesystem::path& data_dir,
                            const AcceptedReleases& accepted) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, release] : accepted) {
        nlohmann::ordered_json entry;
        entry["sequence"] = release.sequence;
        entry["sha256"] = release.payload_sha256;
        entry["version"] = release.version;
        out[key] = std::move(entry);
    }
    std::string text;
    try {
        // Channel and version texts come from signed manifests; a text that is not UTF-8 is
        // written with replacement characters rather than refused.
        text = out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
        throw LauncherError::serialization(e.what());
    }
    replace_file_durably(accepted_releases_file(data_dir), text);
}

void raise_floor(AcceptedReleases& accepted, const ReleaseRequest& request, std::uint64_t sequence,
                 const std::string& version) {
    const auto [entry, added] = accepted.try_emplace(key_for(request));
    if (added || entry->second.sequence < sequence) {
        entry->second = {sequence, "", version};
    }
}

AcceptedReleases floor_for_check(const std::filesystem::path& data_dir, std::mutex& lock,
                                 const ReleaseRequest& request, const InstallState* installed,
                                 bool& rebuilt) {
    // The install state's release counts only for the channel it was installed from: a folder
    // shared by two channels holds one channel's release, and their sequences are unrelated.
    const bool installed_counts = installed != nullptr && installed->sequence &&
                                  request.kind == ManifestKind::Client &&
                                  installed->channel == request.channel;
    rebuilt = false;
    AcceptedReleases accepted;
    {
        const std::lock_guard guard(lock);
        AcceptedRecord record = read_accepted_releases(data_dir);
        accepted = std::move(record.releases);
        if (record.damaged) {
            if (installed_counts) {
                raise_floor(accepted, request, *installed->sequence, installed->version);
            }
            rebuilt = true;
            try {
                save_accepted_releases(data_dir, accepted);
            } catch (const LauncherError&) {
                // The floor below still holds for this check; the next one tries again.
            }
        }
    }
    if (installed_counts) {
        raise_floor(accepted, request, *installed->sequence, installed->version);
    }
    return accepted;
}

void check_release(const Manifest& manifest, const std::string& payload_sha256,
                   const ReleaseRequest& request, const AcceptedReleases& accepted,
                   std::chrono::system_clock::time_point now) {
    if (manifest.kind && *manifest.kind != kind_text(request.kind)) {
        throw LauncherError::message("the server sent a " + clip_for_message(*manifest.kind) +
                                     " manifest where a " + std::string(kind_text(request.kind)) +
                                     " manifest was expected");
    }
    // A publisher that signs `kind` also means `channel` and `product`: a release signed for
    // another channel or product, served at this address, is not the one asked for.
    if (manifest.kind &&
        (manifest.channel != request.channel || manifest.product != request.product)) {
        throw LauncherError::message(
            "the server sent a release of " + clip_for_message(manifest.product) + " " +
            clip_for_message(manifest.channel) + " where " + clip_for_message(request.product) +
            " " + clip_for_message(request.channel) + " was expected");
    }
    if (manifest.sequence) {
        const auto known = accepted.find(key_for(request));
        if (known != accepted.end()) {
            if (*manifest.sequence < known->second.sequence) {
                throw LauncherError::message(
                    "the server offered an older release (" + clip_for_message(manifest.version) +
                    ") than one this launcher already accepted; refusing to downgrade");
            }
            // A floor from the install state knows the sequence only, not the content.
            if (*manifest.sequence == known->second.sequence &&
                !known->second.payload_sha256.empty() &&
                payload_sha256 != known->second.payload_sha256) {
                throw LauncherError::message("the server changed release " +
                                             clip_for_message(manifest.version) +
                                             " without a new sequence");
            }
        }
    }
    if (manifest.expires) {
        // The manifest reader refuses an `expires` that is not a date, so this always parses.
        const auto expires = parse_rfc3339(*manifest.expires);
        if (!expires || std::chrono::floor<std::chrono::seconds>(now) >= *expires) {
            throw LauncherError::message("the release information expired on " +
                                         clip_for_message(*manifest.expires) +
                                         "; the server may be out of date");
        }
    }
}

bool note_accepted(AcceptedReleases& accepted, const Manifest& manifest,
                   const std::string& payload_sha256, const ReleaseRequest& request) {
    if (!manifest.sequence) {
        return false;
    }
    const AcceptedRelease release{*manifest.sequence, payload_sha256, manifest.version};
    AcceptedRelease& stored = accepted[key_for(request)];
    if (stored.sequence > release.sequence || stored == release) {
        return false;
    }
    stored = release;
    return true;
}

void remember_release(const std::filesystem::path& data_dir, std::mutex& lock,
                      const Manifest& manifest, const std::string& payload_sha256,
                      const ReleaseRequest& request) {
    if (!manifest.sequence) {
        return;
    }
    const std::lock_guard guard(lock);
    AcceptedReleases accepted = load_accepted_releases(data_dir);
    if (!note_accepted(accepted, manifest, payload_sha256, request)) {
        return;
    }
    try {
        save_accepted_releases(data_dir, accepted);
    } catch (const LauncherError&) {
        // The check itself succeeded; only its record is older than it could be.
    }
}

} // namespace brimvale
