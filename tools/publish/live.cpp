/*
 * Reads a target's published, signed manifest envelope and compares it with the release history.
 * read_live_release turns a failure to read, parse or verify the envelope into a warning with no
 * manifest, while a missing envelope gives neither; unrecorded_live_release then reports a
 * verified manifest that no history record matches.
 */
#include "live.hpp"

#include "core/model/envelope.hpp"
#include "core/model/error.hpp"
#include "core/model/json_read.hpp"
#include "core/model/text.hpp"
#include "failure.hpp"
#include "storage.hpp"

namespace brimvale::dist {

namespace {

constexpr std::size_t envelope_limit = std::size_t{256} << 20;

} // namespace

LiveRelease read_live_release(const std::filesystem::path& root, const Target& target,
                              const std::string& public_key) {
    const std::filesystem::path file = tree::envelope_file(root, target);
    LiveRelease live;
    // Sets the warning and returns a copy of live, whose manifest is still empty at every call.
    const auto unusable = [&](const std::string& why) {
        live.warning = "the published manifest " + display_text(file) + " " + why;
        return live;
    };
    std::optional<std::string> text;
    try {
        text = read_small_file(file, envelope_limit);
    } catch (const Failure& e) {
        return unusable(std::string("cannot be read (") + e.what() + ")");
    }
    if (!text) {
        return live;
    }
    try {
        live.manifest = verify_envelope(parse_envelope(*text), public_key);
    } catch (const json_read::Error& e) {
        return unusable(std::string("is not a signed envelope (") + e.what() + ")");
    } catch (const LauncherError& e) {
        return unusable("does not verify (" + e.display() + ")");
    }
    return live;
}

std::optional<std::string> unrecorded_live_release(const std::filesystem::path& root,
                                                   const Target& target, const LiveRelease& live,
                                                   const History& history) {
    if (!live.manifest) {
        return std::nullopt;
    }
    const Manifest& manifest = *live.manifest;
    for (const auto& record : history.releases) {
        // A record matches with the same release id and file list and a sequence at least the
        // manifest's; a manifest without a sequence counts as 0, so any record with the same id
        // and files matches it.
        if (record.manifest.release_id == manifest.release_id &&
            record.manifest.files == manifest.files &&
            record.sequence >= manifest.sequence.value_or(0)) {
            return std::nullopt;
        }
    }
    return "the release history " + display_text(tree::history_dir(root, target)) +
           " does not record the live release " + printable(manifest.version) + " (release " +
           printable(manifest.release_id) +
           (manifest.sequence ? ", sequence " + std::to_string(*manifest.sequence) : "") + ")";
}

} // namespace brimvale::dist
