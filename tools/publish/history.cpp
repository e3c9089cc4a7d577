/*
 * Reads and writes a target's release records, one JSON file per release in its history folder.
 * record_files lists the folder in name order, read_record parses each file into a ReleaseRecord,
 * and load_history collects them newest first, throwing or warning on a bad one. recorded_patches
 * walks the history of every target that known_targets finds.
 */
#include "history.hpp"

#include <algorithm>
#include <system_error>

#include "core/model/json_read.hpp"
#include "core/model/text.hpp"
#include "storage.hpp"

namespace brimvale::dist {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view record_suffix = ".json";
// Records hold a manifest; even one of a very large release stays far below this.
constexpr std::size_t record_limit = std::size_t{256} << 20;

// Returns dir's entry names sorted, or none when dir is not a folder or its status cannot be read;
// an error while listing throws Failure. Sorting makes record and channel order independent of the
// file system's listing order.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return names;
    }
    // The error-code form lets a listing error end the loop and be reported below instead of
    // escaping as a filesystem_error.
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        throw Failure("cannot read " + display_text(dir) + ": " + ec.message());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

UnreadableRecord::UnreadableRecord(std::filesystem::path file, const std::string& why)
    : Failure("cannot read the release record " + display_text(file) + ": " + why),
      file_(std::move(file)) {}

ReleaseRecord read_record(const std::filesystem::path& file) {
    // Anything but a regular file (a folder, a FIFO that would block the reader) named like a
    // record is a record that cannot be read.
    std::error_code ec;
    // fs::status follows symbolic links, so a link to a regular file passes; a missing file or a
    // status error fails this test too.
    if (!fs::is_regular_file(fs::status(file, ec))) {
        throw UnreadableRecord(file, "not a regular file");
    }
    std::optional<std::string> text;
    try {
        text = read_small_file(file, record_limit);
    } catch (const Failure& e) {
        throw UnreadableRecord(file, e.what());
    }
    // The file can be removed between listing the folder and reading it.
    if (!text) {
        throw UnreadableRecord(file, "it disappeared");
    }
    try {
        const json_read::Json document = json_read::parse(*text);
        const json_read::ObjectReader reader(document, "");
        ReleaseRecord record;
        record.sequence = reader.required_u64("sequence");
        const json_read::Json* manifest = reader.member("manifest");
        if (manifest == nullptr) {
            json_read::fail_missing("manifest");
        }
        // parse_manifest takes text, so the manifest object is dumped and parsed again; nlohmann
        // exceptions from it are caught below with json_read errors.
        record.manifest = parse_manifest(manifest->dump());
        if (const json_read::Json* from = reader.member("rollback_from")) {
            record.rollback_from = json_read::as_string(*from, "rollback_from");
        }
        record.file = file;
        return record;
    } catch (const json_read::Error& e) {
        throw UnreadableRecord(file, e.what());
    } catch (const nlohmann::json::exception& e) {
        throw UnreadableRecord(file, e.what());
    }
}

std::vector<std::filesystem::path> record_files(const std::filesystem::path& dir) {
    std::vector<fs::path> files;
    for (const auto& name : folder_names(dir)) {
        // Temporaries of an interrupted publish start with a dot; records set aside by
        // repair-history end in ".damaged".
        if (name.starts_with('.') || !name.ends_with(record_suffix)) {
            continue;
        }
        files.push_back(dir / name);
    }
    return files;
}

std::filesystem::path record_file(const std::filesystem::path& root, const Target& target,
                                  const std::string& release_id) {
    return tree::history_dir(root, target) / (release_id + std::string(record_suffix));
}

History load_history(const std::filesystem::path& root, const Target& target, bool strict) {
    History history;
    for (const auto& file : record_files(tree::history_dir(root, target))) {
        try {
            ReleaseRecord record = read_record(file);
            history.releases.push_back(std::move(record));
        } catch (const UnreadableRecord& e) {
            if (strict) {
                throw;
            }
            history.warnings.push_back(std::string(e.what()) + "; the record is skipped");
        }
    }
    // stable_sort keeps records with equal sequences in file-name order; for example sequences 1,
    // 3, 2 read in that order become 3, 2, 1.
    std::stable_sort(
        history.releases.begin(), history.releases.end(),
        [](const ReleaseRecord& a, const ReleaseRecord& b) { return a.sequence > b.sequence; });
    return history;
}

std::string record_json(const ReleaseRecord& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["sequence"] = record.sequence;
    out["manifest"] = to_json(record.manifest);
    if (record.rollback_from) {
        out["rollback_from"] = *record.rollback_from;
    }
    // ordered_json keeps the keys in insertion order; the text is indented by two spaces and ends
    // with a newline.
    return out.dump(2) + "\n";
}

// Channels from the client envelope folder and from releases/ are merged and sorted by the set;
// the entry named launcher under releases/ marks the launcher target rather than a channel.
std::vector<Target> known_targets(const std::filesystem::path& root) {
    std::set<std::string> channels;
    for (const auto& name : folder_names(tree::client_envelopes_dir(root))) {
        if (!name.starts_with('.')) {
            channels.insert(name);
        }
    }
    bool launcher = false;
    for (const auto& name : folder_names(root / "releases")) {
        if (name == "launcher") {
            launcher = true;
        } else if (!name.starts_with('.')) {
            channels.insert(name);
        }
    }
    std::error_code ec;
    // symlink_status lets a launcher envelope that is a dangling link still count; a status error
    // counts as absent.
    launcher =
        launcher ||
        fs::exists(fs::symlink_status(tree::envelope_file(root, Target::launcher_release()), ec));
    std::vector<Target> targets;
    for (const auto& channel : channels) {
        targets.push_back(Target::client(channel));
    }
    if (launcher) {
        targets.push_back(Target::launcher_release());
    }
    return targets;
}

// Histories are loaded without strict, so an unreadable record's patches are left out and its
// warning dropped; the set keeps one entry for a patch listed by several releases.
std::set<std::pair<std::string, std::string>> recorded_patches(const std::filesystem::path& root) {
    std::set<std::pair<std::string, std::string>> recorded;
    for (const auto& target : known_targets(root)) {
        for (const auto& record : load_history(root, target, false).releases) {
            for (const auto& [label, patches] : record.manifest.patches) {
                for (const auto& patch : patches) {
                    recorded.emplace(tree::patch_name(patch.from_sha256, patch.to_sha256),
                                     patch.sha256);
                }
            }
        }
    }
    return recorded;
}

} // namespace brimvale::dist
