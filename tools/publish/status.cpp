/*
 * Summarises a published tree and renders the summary as JSON or text. tree_status first builds
 * one ChannelStatus per known target from its live signed manifest and history. Along the way it
 * collects into a shared set the local paths of every file, compressed copy and patch those
 * manifests point at. Only then does it walk files/ and patches/, so a stored file missing from
 * that set counts as unreferenced. to_json and to_text format the same TreeStatus, and both
 * measure expiry against its fixed `at` time rather than the clock.
 */
#include "status.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "core/model/text.hpp"
#include "failure.hpp"
#include "history.hpp"
#include "live.hpp"
#include "storage.hpp"

namespace brimvale::dist {

namespace {

namespace fs = std::filesystem;

// Regular files below `dir`, links not followed.
Usage measure(const fs::path& dir,
              const std::function<void(const fs::path&, std::uint64_t)>& each) {
    // A missing path, or one that is itself a symbolic link, counts as empty rather than failing.
    // Only entries for which regular_file_size yields a size are counted and passed to `each`; the
    // loop stops at the first iteration error, which is then thrown.
    Usage usage;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) {
        return usage;
    }
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (const auto size = regular_file_size(it->path())) {
            ++usage.count;
            usage.bytes += *size;
            each(it->path(), *size);
        }
    }
    if (ec) {
        throw Failure("cannot read " + display_text(dir) + ": " + ec.message());
    }
    return usage;
}

ChannelStatus channel_status(const fs::path& root, const Target& target,
                             const std::string& public_key, std::set<fs::path>& referenced) {
    ChannelStatus status;
    status.target = target;
    const LiveRelease live = read_live_release(root, target, public_key);
    // A target with no readable live manifest reports only its problem and references nothing, so
    // whatever only it used counts as unreferenced.
    if (!live.manifest) {
        status.problem = live.warning.value_or("nothing is published at " +
                                               display_text(tree::envelope_file(root, target)));
        return status;
    }
    const Manifest& manifest = *live.manifest;
    status.manifest = manifest;
    for (const auto& file : manifest.files) {
        status.bytes += file.size;
        // Only URLs that map to a file inside the tree are recorded; others add nothing to the
        // set.
        if (const auto local = tree::local_file_for_url(root, file.url)) {
            referenced.insert(*local);
        }
        if (file.compressed) {
            ++status.compressed;
            status.compressed_bytes += file.compressed->size;
            if (const auto local = tree::local_file_for_url(root, file.compressed->url)) {
                referenced.insert(*local);
            }
        }
    }
    const History history = load_history(root, target, false);
    for (const auto& record : history.releases) {
        // Matches on release id and sequence; when the manifest carries no sequence, value_or
        // makes the sequence test pass, so the first record with that id is taken.
        if (record.manifest.release_id == manifest.release_id &&
            record.sequence == manifest.sequence.value_or(record.sequence)) {
            status.rollback_from = record.rollback_from;
            break;
        }
    }
    // The versions whose file at a path held the content a patch starts from, oldest first.
    std::map<std::uint64_t, std::string> from_versions;
    // Every earlier release whose file at the patch's path had the patch's starting digest
    // contributes its version, keyed by sequence; emplace keeps the first version seen for a
    // sequence.
    for (const auto& [label, patches] : manifest.patches) {
        for (const auto& patch : patches) {
            ++status.patches;
            status.patch_bytes += patch.size;
            if (const auto local = tree::local_file_for_url(root, patch.url)) {
                referenced.insert(*local);
            }
            for (const auto& record : history.releases) {
                for (const auto& file : record.manifest.files) {
                    if (file.path == patch.path && file.sha256 == patch.from_sha256) {
                        from_versions.emplace(record.sequence, record.manifest.version);
                    }
                }
            }
        }
    }
    // The map yields versions by ascending sequence, and `seen` lists a version once at its oldest
    // place, e.g. 1.2 recorded at sequences 4 and 9 is listed where sequence 4 sorts.
    std::set<std::string> seen;
    for (const auto& [sequence, version] : from_versions) {
        if (seen.insert(version).second) {
            status.patches_from.push_back(version);
        }
    }
    return status;
}

std::optional<std::chrono::seconds> time_left(const ChannelStatus& channel,
                                              std::chrono::sys_seconds at) {
    // No time left is known without a manifest, without an expiry, or when the expiry does not
    // parse; a negative result means it has already expired.
    if (!channel.manifest || !channel.manifest->expires) {
        return std::nullopt;
    }
    const auto expires = parse_rfc3339(*channel.manifest->expires);
    if (!expires) {
        return std::nullopt;
    }
    return *expires - at;
}

std::string plural(std::uint64_t count, const char* one, const char* many) {
    // Singular only for exactly one; zero takes the plural, e.g. "0 patches".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "614412 bytes (600.0 KiB)"; small sizes in bytes only.
std::string size_text(std::uint64_t bytes) {
    // Divides by 1024 until the value is below it, stopping at TiB: 614412 bytes gives 600.0 KiB
    // after one step, while 1023 bytes never enters the loop and keeps unit -1, so no suffix is
    // added.
    std::string text = plural(bytes, "byte", "bytes");
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    if (unit >= 0) {
        char human[32];
        std::snprintf(human, sizeof human, " (%.1f %s)", value, units[unit]);
        text += human;
    }
    return text;
}

std::string duration_text(std::chrono::seconds span) {
    // The sign is dropped so an expired span reads as a positive age; only the two largest units
    // are shown and seconds are discarded, e.g. 90061 seconds gives "1 day 1 hour" and 59 seconds
    // "0 minutes".
    const auto total = span.count() < 0 ? -span.count() : span.count();
    const auto days = total / 86400;
    const auto hours = total % 86400 / 3600;
    const auto minutes = total % 3600 / 60;
    if (days > 0) {
        return plural(static_cast<std::uint64_t>(days), "day", "days") + " " +
               plural(static_cast<std::uint64_t>(hours), "hour", "hours");
    }
    if (hours > 0) {
        return plural(static_cast<std::uint64_t>(hours), "hour", "hours") + " " +
               plural(static_cast<std::uint64_t>(minutes), "minute", "minutes");
    }
    return plural(static_cast<std::uint64_t>(minutes), "minute", "minutes");
}

std::string target_name(const Target& target) {
    return target.launcher ? "launcher" : "client " + printable(target.channel);
}

nlohmann::ordered_json usage_json(const Usage& usage) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["count"] = usage.count;
    out["bytes"] = usage.bytes;
    return out;
}

} // namespace

TreeStatus tree_status(const std::filesystem::path& root, const std::string& public_key,
                       std::chrono::sys_seconds at) {
    require_tree(root);
    TreeStatus status;
    status.root = root;
    status.at = at;
    // Filled by every channel before any directory is walked, so a file is referenced if any live
    // release uses it.
    std::set<fs::path> referenced;
    for (const auto& target : known_targets(root)) {
        status.channels.push_back(channel_status(root, target, public_key, referenced));
    }
    // Builds a callback that tallies into the given Usage only the paths no live release
    // referenced; it keeps a pointer to that Usage, which lives in `status` for the whole call.
    const auto unreferenced = [&referenced](Usage& usage) {
        return [&referenced, tally = &usage](const fs::path& path, std::uint64_t size) {
            if (!referenced.contains(path)) {
                ++tally->count;
                tally->bytes += size;
            }
        };
    };
    const auto loose_file = unreferenced(status.unreferenced_files);
    const auto loose_copy = unreferenced(status.unreferenced_compressed);
    const Usage stored =
        measure(tree::files_dir(root), [&](const fs::path& path, std::uint64_t size) {
            // Compressed copies are told apart from plain contents in files/ by the .zst extension
            // alone.
            if (path.extension() == ".zst") {
                ++status.compressed.count;
                status.compressed.bytes += size;
                loose_copy(path, size);
            } else {
                loose_file(path, size);
            }
        });
    // Plain contents are what remains of files/ after the compressed copies, both in count and in
    // bytes.
    status.files = {stored.count - status.compressed.count, stored.bytes - status.compressed.bytes};
    status.patches = measure(tree::patches_dir(root), unreferenced(status.unreferenced_patches));
    // Counts every regular file below the root, not only those in files/ and patches/.
    status.total_bytes = measure(root, [](const fs::path&, std::uint64_t) {}).bytes;
    return status;
}

nlohmann::ordered_json to_json(const TreeStatus& status) {
    using Json = nlohmann::ordered_json;
    Json channels = Json::array();
    for (const auto& channel : status.channels) {
        Json entry = Json::object();
        // Null when the channel has a problem; every manifest field then becomes JSON null and the
        // file count 0.
        const Manifest* m = channel.manifest ? &*channel.manifest : nullptr;
        const auto text_or_null = [](const std::optional<std::string>& value) {
            return value ? Json(*value) : Json(nullptr);
        };
        entry["kind"] = channel.target.launcher ? "launcher" : "client";
        entry["channel"] = channel.target.channel;
        entry["problem"] = text_or_null(channel.problem);
        entry["version"] = m ? Json(m->version) : Json(nullptr);
        entry["release_id"] = m ? Json(m->release_id) : Json(nullptr);
        entry["sequence"] = m && m->sequence ? Json(*m->sequence) : Json(nullptr);
        entry["released_at"] = m ? Json(m->released_at) : Json(nullptr);
        entry["expires"] = m ? text_or_null(m->expires) : Json(nullptr);
        const auto left = time_left(channel, status.at);
        // Negative once the expiry has passed, measured from status.at.
        entry["seconds_left"] = left ? Json(left->count()) : Json(nullptr);
        entry["rollback_from"] = text_or_null(channel.rollback_from);
        entry["files"] = m ? m->files.size() : 0;
        entry["bytes"] = channel.bytes;
        entry["compressed"] = channel.compressed;
        entry["compressed_bytes"] = channel.compressed_bytes;
        entry["patches"] = channel.patches;
        entry["patch_bytes"] = channel.patch_bytes;
        entry["patches_from"] = channel.patches_from;
        entry["base_url"] = m ? Json(tree::base_url_of(*m)) : Json(nullptr);
        // Mirrors become an empty array, never null, when absent.
        entry["mirrors"] = m && m->mirrors ? Json(*m->mirrors) : Json::array();
        channels.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["tree"] = display_text(status.root);
    out["at"] = format_rfc3339_utc(status.at);
    out["channels"] = std::move(channels);
    out["files"] = usage_json(status.files);
    out["compressed"] = usage_json(status.compressed);
    out["patches"] = usage_json(status.patches);
    out["total_bytes"] = status.total_bytes;
    Json unreferenced = Json::object();
    unreferenced["files"] = usage_json(status.unreferenced_files);
    unreferenced["compressed"] = usage_json(status.unreferenced_compressed);
    unreferenced["patches"] = usage_json(status.unreferenced_patches);
    out["unreferenced"] = std::move(unreferenced);
    return out;
}

std::string to_text(const TreeStatus& status) {
    std::string out;
    for (const auto& channel : status.channels) {
        const std::string name = target_name(channel.target);
        // A channel with no manifest prints only its problem line.
        if (!channel.manifest) {
            out += name + ": " + printable(channel.problem.value_or("")) + "\n";
            continue;
        }
        const Manifest& m = *channel.manifest;
        out += name + ": " + printable(m.version) + " (release " + printable(m.release_id) + ")";
        if (m.sequence) {
            out += ", sequence " + std::to_string(*m.sequence);
        }
        if (channel.rollback_from) {
            out += ", rolled back from " + printable(*channel.rollback_from);
        }
        out += ", released " + printable(m.released_at);
        if (const auto left = time_left(channel, status.at)) {
            // A span of zero or less is shown as an age; duration_text drops its sign.
            out += ", expires " + printable(*m.expires) + " (" +
                   (left->count() > 0 ? duration_text(*left) + " left"
                                      : "expired " + duration_text(*left) + " ago") +
                   ")";
        } else {
            out += ", no expiry";
        }
        out += "\n  " + plural(m.files.size(), "file", "files") + ", " + size_text(channel.bytes);
        if (channel.compressed > 0) {
            out += ", " + plural(channel.compressed, "compressed copy", "compressed copies") +
                   " of " + size_text(channel.compressed_bytes);
        }
        out += "; " + plural(channel.patches, "patch", "patches");
        // Sizes and source versions are added only when there is at least one patch.
        if (channel.patches > 0) {
            out += " (" + size_text(channel.patch_bytes) + ")";
            std::string versions;
            for (const auto& version : channel.patches_from) {
                versions += (versions.empty() ? "" : ", ") + printable(version);
            }
            if (!versions.empty()) {
                out += " from " + versions;
            }
        }
        out += "\n";
        // The serving line appears only when the manifest lists at least one mirror.
        if (m.mirrors && !m.mirrors->empty()) {
            std::string mirrors;
            for (const auto& mirror : *m.mirrors) {
                mirrors += (mirrors.empty() ? "" : ", ") + printable(mirror);
            }
            out +=
                "  served from " + printable(tree::base_url_of(m)) + ", mirrors " + mirrors + "\n";
        }
    }
    // Tree-wide totals follow the channels, then the unreferenced counts gathered by tree_status.
    out += "tree: " + plural(status.files.count, "file", "files") + " and " +
           plural(status.compressed.count, "compressed copy", "compressed copies") +
           " in files/, " + plural(status.patches.count, "patch", "patches") + " in patches/, " +
           size_text(status.total_bytes) + " in all\n";
    out += "not referenced by a live release: " +
           plural(status.unreferenced_files.count, "file", "files") + " (" +
           size_text(status.unreferenced_files.bytes) + "), " +
           plural(status.unreferenced_compressed.count, "compressed copy", "compressed copies") +
           " (" + size_text(status.unreferenced_compressed.bytes) + "), " +
           plural(status.unreferenced_patches.count, "patch", "patches") + " (" +
           size_text(status.unreferenced_patches.bytes) + ")\n";
    return out;
}

} // namespace brimvale::dist
