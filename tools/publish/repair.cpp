/*
 * Rebuilds each known target's release history under the tree lock, once the tree's published key
 * matches `public_key`. For every target it first reads each record file only to test it, and
 * renames unreadable ones aside. It then loads the remaining history and the live signed manifest,
 * and writes a record for the live release when the history lacks it. Each action becomes a line
 * prefixed with the target's name; a target where nothing was done gets one line saying its
 * history is sound.
 */
#include "repair.hpp"

#include <system_error>

#include "core/model/envelope.hpp"
#include "core/model/text.hpp"
#include "failure.hpp"
#include "history.hpp"
#include "live.hpp"
#include "storage.hpp"
#include "tree.hpp"
#include "tree_lock.hpp"

namespace brimvale::dist {

namespace {

namespace fs = std::filesystem;

// The first of "{name}.damaged", "{name}.damaged-2", ... that is free.
fs::path set_aside_name(const fs::path& file) {
    std::error_code ec;
    // Uses symlink_status so that a dangling link also counts as taken; with "r.json.damaged"
    // present, the result is "r.json.damaged-2".
    for (int n = 1;; ++n) {
        fs::path candidate = file;
        candidate += n == 1 ? ".damaged" : ".damaged-" + std::to_string(n);
        if (!fs::exists(fs::symlink_status(candidate, ec))) {
            return candidate;
        }
    }
}

} // namespace

std::vector<std::string> repair_history(const std::filesystem::path& root,
                                        const std::string& public_key, std::chrono::seconds wait) {
    require_public_key_text(public_key);
    require_tree(root);
    const TreeLock lock = TreeLock::acquire(root, wait);
    // A tree without a pubkey file passes; one whose trimmed key differs is refused before any
    // record is touched.
    if (const auto published = read_small_file(tree::pubkey_file(root), 4096);
        published && trim_unicode_space(*published) != public_key) {
        throw Failure(display_text(root) + " is published for the public key " +
                      printable(trim_unicode_space(*published)) + ", not " + public_key);
    }

    std::vector<std::string> lines;
    for (const auto& target : known_targets(root)) {
        const std::string what = target_text(target);
        const fs::path dir = tree::history_dir(root, target);
        std::vector<std::string> done;
        bool set_aside = false;
        for (const auto& file : record_files(dir)) {
            try {
                static_cast<void>(read_record(file));
            } catch (const UnreadableRecord& e) {
                const fs::path aside = set_aside_name(file);
                std::error_code ec;
                // The record is renamed rather than deleted, so its bytes stay for inspection; a
                // failed rename stops the whole run.
                fs::rename(file, aside, ec);
                if (ec) {
                    throw Failure("cannot set " + display_text(file) + " aside: " + ec.message());
                }
                done.push_back(std::string(e.what()) + "; set aside as " +
                               display_text(aside.filename()));
                set_aside = true;
            }
        }
        // Loaded after the set-asides, so it holds only the records that could be read.
        const History history = load_history(root, target, true);
        const LiveRelease live = read_live_release(root, target, public_key);
        if (live.warning) {
            done.push_back(*live.warning + "; the history cannot be rebuilt from it");
        }
        if (live.manifest && unrecorded_live_release(root, target, live, history)) {
            const Manifest& manifest = *live.manifest;
            // The manifest's own sequence is kept; a manifest without one takes the next above the
            // history, e.g. 8 when the highest recorded is 7.
            ReleaseRecord record{manifest.sequence.value_or(history.highest_sequence() + 1),
                                 manifest,
                                 std::nullopt,
                                 {}};
            make_directories(dir);
            write_file_atomically(record_file(root, target, manifest.release_id),
                                  record_json(record));
            // Syncing the directory makes the new record's directory entry durable, not only its
            // content.
            sync_directory(dir);
            done.push_back("recorded the live release " + printable(manifest.version) +
                           " (release " + printable(manifest.release_id) + ", sequence " +
                           std::to_string(record.sequence) + ") again from its signed manifest");
        } else if (set_aside && !live.manifest) {
            done.push_back("nothing is published to rebuild from: give the next publish "
                           "--sequence above the highest sequence players have seen");
        }
        if (done.empty()) {
            lines.push_back(what + ": the history is sound (" +
                            std::to_string(history.releases.size()) +
                            (history.releases.size() == 1 ? " release)" : " releases)"));
        }
        for (const auto& line : done) {
            lines.push_back(what + ": " + line);
        }
    }
    // Reached only when the tree knows no targets, since each target adds at least one line.
    if (lines.empty()) {
        lines.push_back("nothing is published in " + display_text(root));
    }
    return lines;
}

} // namespace brimvale::dist
