#include "core/model/release_order.hpp"

#include <nlohmann/json.hpp>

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

std::string key_for(ManifestKind kind, const Manifest& manifest) {
    return std::string(kind_text(kind)) + "/" + manifest.channel;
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

AcceptedReleases load_accepted_releases(const std::filesystem::path& data_dir) {
    const auto bytes = platform::read_file(accepted_releases_file(data_dir), file_size_limit);
    if (!bytes) {
        return {};
    }
    try {
        const json_read::Json document = json_read::parse(*bytes);
        if (!document.is_object()) {
            return {};
        }
        AcceptedReleases accepted;
        for (const auto& [key, value] : document.items()) {
            const json_read::ObjectReader entry(value, key);
            accepted[key] = {entry.required_u64("sequence"), entry.required_string("sha256"),
                             entry.string_or("version", "")};
        }
        return accepted;
    } catch (const json_read::Error&) {
        return {};
    }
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

void check_release(const Manifest& manifest, const std::string& payload_sha256,
                   ManifestKind expected, const AcceptedReleases& accepted,
                   std::chrono::system_clock::time_point now) {
    if (manifest.kind && *manifest.kind != kind_text(expected)) {
        throw LauncherError::message("the server sent a " + clip_for_message(*manifest.kind) +
                                     " manifest where a " + std::string(kind_text(expected)) +
                                     " manifest was expected");
    }
    if (manifest.sequence) {
        const auto known = accepted.find(key_for(expected, manifest));
        if (known != accepted.end()) {
            if (*manifest.sequence < known->second.sequence) {
                throw LauncherError::message(
                    "the server offered an older release (" + clip_for_message(manifest.version) +
                    ") than one this launcher already accepted; refusing to downgrade");
            }
            if (*manifest.sequence == known->second.sequence &&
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
                   const std::string& payload_sha256, ManifestKind kind) {
    if (!manifest.sequence) {
        return false;
    }
    const AcceptedRelease release{*manifest.sequence, payload_sha256, manifest.version};
    AcceptedRelease& stored = accepted[key_for(kind, manifest)];
    if (stored.sequence > release.sequence || stored == release) {
        return false;
    }
    stored = release;
    return true;
}

void remember_release(const std::filesystem::path& data_dir, std::mutex& lock,
                      const Manifest& manifest, const std::string& payload_sha256,
                      ManifestKind kind) {
    if (!manifest.sequence) {
        return;
    }
    const std::lock_guard guard(lock);
    AcceptedReleases accepted = load_accepted_releases(data_dir);
    if (!note_accepted(accepted, manifest, payload_sha256, kind)) {
        return;
    }
    try {
        save_accepted_releases(data_dir, accepted);
    } catch (const LauncherError&) {
        // The check itself succeeded; only its record is older than it could be.
    }
}

} // namespace brimvale
