/*
 * Reads a manifest straight from its text in one pass. read_plain_manifest wraps the text in a
 * PlainText cursor, and read_manifest walks the top object. It hands the files array to read_file,
 * each file's compressed form to read_compressed, and the patches object to read_patches and
 * read_patch. Each object gets its own Keys, which throws on a repeated key while the object is
 * walked and on a missing required one once it is done. Any such refusal, or any value of the
 * wrong form, throws NotPlain out of every level at once; only read_plain_manifest catches it,
 * turning it into an empty result.
 */
#include "core/model/plain_manifest.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/model/plain_json.hpp"
#include "core/model/text.hpp"

// A manifest of tens of thousands of files with patches from earlier releases is tens of
// megabytes of JSON. Building the whole document first and then reading the records out of it
// took most of a check's time and several times the text's size in memory; this reads the
// records straight from the text. It never decides that a text is wrong: whatever it does not
// take as plain goes to the general reader, which gives the errors their words.
namespace brimvale {

namespace {

using plain_json::Keys;
using plain_json::not_plain;
using plain_json::NotPlain;
using plain_json::PlainText;

// A digest that is_lowercase_digest refuses sends the text to the general reader rather than being
// kept here.
void require_digest(std::string_view text) {
    if (!is_lowercase_digest(text)) {
        not_plain();
    }
}

// All four members are required. The digest and the URL are checked only after the whole object is
// walked, so a kept value is one the general reader also accepts; either failing throws NotPlain
// like any other mismatch.
CompressedForm read_compressed(PlainText& text) {
    static constexpr std::array<std::string_view, 4> known{"algorithm", "size", "sha256", "url"};
    // Keys keeps a reference to the key array, which is why each array is static: it outlives
    // every Keys built on it.
    Keys keys(known);
    CompressedForm compressed;
    text.object([&](std::string_view key) {
        switch (keys.see(key)) {
        case 0:
            text.string(compressed.algorithm);
            break;
        case 1:
            compressed.size = text.u64();
            break;
        case 2:
            text.string(compressed.sha256);
            break;
        case 3:
            text.string(compressed.url);
            break;
        default:
            // Keys has already noted the unknown key, and a second sighting of it throws; an
            // object or array as its value throws in skip_scalar.
            text.skip_scalar();
        }
    });
    keys.require({0, 1, 2, 3});
    require_digest(compressed.sha256);
    if (!is_http_url(compressed.url)) {
        not_plain();
    }
    return compressed;
}

// Path, size, digest and URL are required; exec and compressed may be absent and then keep the
// values of a default ManifestFile.
ManifestFile read_file(PlainText& text) {
    static constexpr std::array<std::string_view, 6> known{"path", "size", "sha256",
                                                           "url",  "exec", "compressed"};
    Keys keys(known);
    ManifestFile file;
    text.object([&](std::string_view key) {
        switch (keys.see(key)) {
        case 0:
            text.string(file.path);
            break;
        case 1:
            file.size = text.u64();
            break;
        case 2:
            text.string(file.sha256);
            break;
        case 3:
            text.string(file.url);
            break;
        case 4:
            file.exec = text.boolean();
            break;
        case 5:
            // Assigning makes the optional present; a second "compressed" never gets here, since
            // Keys throws on the repeat.
            file.compressed = read_compressed(text);
            break;
        default:
            text.skip_scalar();
        }
    });
    keys.require({0, 1, 2, 3});
    return file;
}

// Every member but algorithm is required, so a patch without it keeps the default of
// ManifestPatch.
ManifestPatch read_patch(PlainText& text) {
    static constexpr std::array<std::string_view, 7> known{
        "path", "from_sha256", "to_sha256", "size", "sha256", "url", "algorithm"};
    Keys keys(known);
    ManifestPatch patch;
    text.object([&](std::string_view key) {
        switch (keys.see(key)) {
        case 0:
            text.string(patch.path);
            break;
        case 1:
            text.string(patch.from_sha256);
            break;
        case 2:
            text.string(patch.to_sha256);
            break;
        case 3:
            patch.size = text.u64();
            break;
        case 4:
            text.string(patch.sha256);
            break;
        case 5:
            text.string(patch.url);
            break;
        case 6:
            text.string(patch.algorithm);
            break;
        default:
            text.skip_scalar();
        }
    });
    keys.require({0, 1, 2, 3, 4, 5});
    return patch;
}

// The keys here are labels, not known names, so Keys cannot check them. A repeated label is caught
// by try_emplace failing, as in {"1.0":[...],"1.0":[...]}. An empty object gives an empty map, and
// an empty array an empty list under its label.
std::map<std::string, std::vector<ManifestPatch>> read_patches(PlainText& text) {
    std::map<std::string, std::vector<ManifestPatch>> patches;
    text.object([&](std::string_view label) {
        const auto emplaced = patches.try_emplace(std::string(label));
        if (!emplaced.second) {
            not_plain();
        }
        std::vector<ManifestPatch>& list = emplaced.first->second;
        text.array([&] { list.push_back(read_patch(text)); });
    });
    return patches;
}

Manifest read_manifest(PlainText& text) {
    // The enumerators index `known`, so both must list the keys in the same order; known_count
    // sizes the array.
    enum Key : std::size_t {
        schema,
        product,
        channel,
        version,
        release_id,
        released_at,
        entry_point,
        min_launcher,
        notes,
        notes_url,
        total_size,
        files,
        patches,
        kind,
        sequence,
        mirrors,
        expires,
        known_count
    };
    static constexpr std::array<std::string_view, known_count> known{
        "schema",      "product",      "channel",  "version",   "release_id", "released_at",
        "entry_point", "min_launcher", "notes",    "notes_url", "total_size", "files",
        "patches",     "kind",         "sequence", "mirrors",   "expires"};
    Keys keys(known);
    Manifest manifest;
    text.object([&](std::string_view key) {
        switch (keys.see(key)) {
        case schema: {
            // Read unsigned, then bounded to the signed range, so 9223372036854775808, one past
            // the bound, throws instead of wrapping to a negative schema.
            const std::uint64_t value = text.u64();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                not_plain();
            }
            manifest.schema = static_cast<std::int64_t>(value);
            break;
        }
        case product:
            text.string(manifest.product);
            break;
        case channel:
            text.string(manifest.channel);
            break;
        case version:
            text.string(manifest.version);
            break;
        case release_id:
            text.string(manifest.release_id);
            break;
        case released_at:
            text.string(manifest.released_at);
            break;
        case entry_point:
            text.string(manifest.entry_point);
            break;
        case min_launcher:
            text.string(manifest.min_launcher);
            break;
        case notes:
            text.string(manifest.notes);
            break;
        case notes_url:
            text.string(manifest.notes_url);
            break;
        case total_size:
            manifest.total_size = text.u64();
            break;
        case files:
            text.array([&] { manifest.files.push_back(read_file(text)); });
            break;
        case patches:
            manifest.patches = read_patches(text);
            break;
        case kind:
            manifest.kind = text.string();
            break;
        case sequence:
            manifest.sequence = text.u64();
            break;
        case mirrors:
            // Set before the loop, so "mirrors": [] gives a present, empty list, distinct from an
            // absent member.
            manifest.mirrors.emplace();
            text.array([&] {
                std::string url = text.string();
                // One mirror failing is_base_url sends the whole text to the general reader.
                if (!is_base_url(url)) {
                    not_plain();
                }
                manifest.mirrors->push_back(std::move(url));
            });
            break;
        case expires:
            manifest.expires = text.string();
            // The date is kept as text but must parse as RFC 3339.
            if (!parse_rfc3339(*manifest.expires)) {
                not_plain();
            }
            break;
        default:
            text.skip_scalar();
        }
    });
    // Only these identifying members are required; total_size, files, patches and the rest keep
    // their defaults when absent.
    keys.require({schema, product, channel, version, release_id, released_at});
    return manifest;
}

} // namespace

// A manifest is returned only when the top object is followed by nothing but white space; a second
// object after it gives nothing. Only NotPlain is caught, so any other exception, such as a failed
// allocation, reaches the caller.
std::optional<Manifest> read_plain_manifest(std::string_view bytes) {
    try {
        PlainText text(bytes);
        Manifest manifest = read_manifest(text);
        if (!text.at_end()) {
            return std::nullopt;
        }
        return manifest;
    } catch (const NotPlain&) {
        return std::nullopt;
    }
}

} // namespace brimvale
