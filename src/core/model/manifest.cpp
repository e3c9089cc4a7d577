/*
 * Turns manifest bytes into a checked Manifest, builds the list of addresses a file or patch can
 * be fetched from, and writes a Manifest back out as JSON. parse_manifest first tries the plain
 * reader. Only when that gives nothing does it run the general reader, where a chain of per-record
 * readers (document, files, compressed form, patches) passes each one a field path such as
 * "files[2].compressed". That way every refusal names the exact field. Both paths end in the same
 * size-total check. The URL and time helpers serve both the readers and the download code.
 */
#include "core/model/manifest.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/model/json_read.hpp"
#include "core/model/plain_manifest.hpp"
#include "core/model/text.hpp"

namespace brimvale {

namespace {

using json_read::Json;
using json_read::ObjectReader;

// The compressed form names its own cache file and download, so its digest and URL are held to
// their forms here: a record that breaks them is refused with the manifest, never half used.
CompressedForm read_compressed(const Json& value, const std::string& where) {
    const ObjectReader reader(value, where);
    CompressedForm compressed;
    compressed.algorithm = reader.required_string("algorithm");
    compressed.size = reader.required_u64("size");
    compressed.sha256 = reader.required_string("sha256");
    compressed.url = reader.required_string("url");
    // The form checks run only after all four required members were read, so a missing member is
    // reported before a malformed one.
    if (!is_lowercase_digest(compressed.sha256)) {
        throw json_read::Error("invalid value for field `" + reader.field("sha256") +
                               "`: " + clip_for_message(compressed.sha256) +
                               " is not 64 lowercase hexadecimal characters");
    }
    if (!is_http_url(compressed.url)) {
        throw json_read::Error("invalid value for field `" + reader.field("url") +
                               "`: " + clip_for_message(compressed.url) +
                               " is not an absolute http or https URL");
    }
    return compressed;
}

ManifestFile read_file(const Json& value, std::string where) {
    const ObjectReader reader(value, std::move(where));
    ManifestFile file;
    file.path = reader.required_string("path");
    file.size = reader.required_u64("size");
    file.sha256 = reader.required_string("sha256");
    file.url = reader.required_string("url");
    // A file without "exec" is not executable; to_json writes the key back as false either way.
    file.exec = reader.bool_or("exec", false);
    // Only a present member is read; otherwise `compressed` stays empty and the file is downloaded
    // whole.
    if (const Json* compressed = reader.member("compressed")) {
        file.compressed = read_compressed(*compressed, reader.field("compressed"));
    }
    return file;
}

ManifestPatch read_patch(const Json& value, std::string where) {
    const ObjectReader reader(value, std::move(where));
    ManifestPatch patch;
    patch.path = reader.required_string("path");
    patch.from_sha256 = reader.required_string("from_sha256");
    patch.to_sha256 = reader.required_string("to_sha256");
    patch.size = reader.required_u64("size");
    patch.sha256 = reader.required_string("sha256");
    patch.url = reader.required_string("url");
    // An absent algorithm becomes the empty text, and to_json writes that empty text back as the
    // key's value.
    patch.algorithm = reader.string_or("algorithm", "");
    return patch;
}

// Returns the same reference it was given, so callers can check and bind in one step.
const Json& expect_array(const Json& value, const std::string& field) {
    if (!value.is_array()) {
        json_read::fail_type(field, "an array", value);
    }
    return value;
}

std::vector<ManifestFile> read_files(const Json& value, const std::string& field) {
    const Json& array = expect_array(value, field);
    std::vector<ManifestFile> files;
    files.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        // Elements are named by position, "files[0]", "files[1]", so a refusal points at the exact
        // entry.
        files.push_back(read_file(array[i], field + "[" + std::to_string(i) + "]"));
    }
    return files;
}

// Patches are grouped under labels. The std::map keeps the labels sorted, so the JSON object's own
// member order is lost and to_json writes the labels sorted.
std::map<std::string, std::vector<ManifestPatch>> read_patches(const Json& value,
                                                               const std::string& field) {
    if (!value.is_object()) {
        json_read::fail_type(field, "an object", value);
    }
    std::map<std::string, std::vector<ManifestPatch>> patches;
    for (const auto& [label, entries] : value.items()) {
        // The label is the server's text and only names the place in an error.
        const std::string where = field + "." + clip_for_message(label);
        const Json& array = expect_array(entries, where);
        std::vector<ManifestPatch> list;
        list.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            list.push_back(read_patch(array[i], where + "[" + std::to_string(i) + "]"));
        }
        // The default parse refuses repeated keys, so each label arrives once and emplace never
        // meets an existing one.
        patches.emplace(label, std::move(list));
    }
    return patches;
}

// Every total the launcher computes from a manifest (the bytes to download, the bytes of the
// whole release, the progress of a run) is a sum of some of these sizes, so when all of them
// together fit in 64 bits no total can wrap.
void check_size_total(const Manifest& manifest) {
    // The test `size > max - total` checks for room before adding, so the sum itself never wraps.
    // For example, with total = max − 5, a size of 6 gives 6 > 5 and the manifest is refused.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    const auto add = [&](std::uint64_t size) {
        if (size > max - total) {
            throw json_read::Error("manifest sizes add up to more than 2^64 \u2212 1 bytes");
        }
        total += size;
    };
    for (const auto& file : manifest.files) {
        add(file.size);
        // Compressed sizes count too, because a download total can be made of them instead of the
        // whole files' sizes.
        if (file.compressed) {
            add(file.compressed->size);
        }
    }
    for (const auto& [label, list] : manifest.patches) {
        for (const auto& patch : list) {
            add(patch.size);
        }
    }
}

// Reads exactly `count` decimal digits starting at `from`, after checking they lie inside the
// text. Counts here are at most 4, so `value` cannot overflow. On failure `value` may hold a
// partial number, so callers must use it only when the call returns true.
bool digits(std::string_view text, std::size_t from, std::size_t count, int& value) {
    if (from + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

bool is_lowercase_digest(std::string_view text) {
    // Uppercase hexadecimal is refused, so two digests can be compared as plain texts.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool is_http_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return false;
    }
    std::string scheme(url.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const std::size_t host = scheme_end + 3;
    // Bytes are read as unsigned, so bytes from 0x80 up pass this test and are judged by the UTF-8
    // check instead.
    const bool clean = std::none_of(url.begin(), url.end(), [](unsigned char c) {
        return c <= 0x20 || c == 0x7f || c == '\\';
    });
    return (scheme == "http" || scheme == "https") && clean && url.size() > host &&
           url[host] != '/' && is_valid_utf8(url);
}

std::optional<std::chrono::sys_seconds> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The first digits call already needs four characters; the size check then comes before any
    // indexing up to position 18, so a short text returns nothing and is never read past its end.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    // A fraction must have at least one digit. Its digits are skipped, so the result is cut down
    // to whole seconds.
    if (at < text.size() && text[at] == '.') {
        const std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        if (at == first) {
            return std::nullopt;
        }
    }
    int offset_minutes = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int offset_hour = 0, offset_minute = 0;
        // `at + 3 >= text.size()` is tested before text[at + 3] is read; the digits calls check
        // their own bounds.
        if (!digits(text, at + 1, 2, offset_hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, offset_minute) || offset_hour > 23 || offset_minute > 59) {
            return std::nullopt;
        }
        // The offset is local time minus UTC, so it is subtracted. "12:00:00+02:00" gives 120
        // minutes and 10:00:00Z, and "-02:00" gives 14:00:00Z.
        offset_minutes = (offset_hour * 60 + offset_minute) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year(year),
                              std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // date.ok() refuses days such as February 30 and month 0. Second 60 is accepted for a leap
    // second and rolls into the next minute.
    if (at != text.size() || !date.ok() || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    return sys_seconds(sys_days(date)) + hours(hour) + minutes(minute) + seconds(second) -
           minutes(offset_minutes);
}

std::string format_rfc3339_utc(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    // floor rather than truncation, so a time before 1970 still leaves a time of day from zero up
    // to one day.
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    // Room for any value the fields' types can hold, so the compiler can prove nothing is cut.
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long long>(clock.hours().count()),
                  static_cast<long long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()));
    return text;
}

bool is_base_url(std::string_view url) {
    // Only the URL's characters are lowered, so the prefixes passed in must already be lowercase.
    const auto starts_with_nocase = [&](std::string_view prefix) {
        return url.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
                   return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
               });
    };
    std::size_t host = 0;
    if (starts_with_nocase("https://")) {
        host = 8;
    } else if (starts_with_nocase("http://")) {
        host = 7;
    } else {
        return false;
    }
    const bool clean = std::none_of(url.begin(), url.end(), [](unsigned char c) {
        // On top of is_http_url's rules, '?' and '#' are refused anywhere, because a path appended
        // after either would become part of a query or fragment.
        return c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '\\';
    });
    return clean && url.size() > host && url[host] != '/' && is_valid_utf8(url);
}

std::optional<std::string> tree_path_of(std::string_view url) {
    if (url.find_first_of("?#") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t name_start = url.rfind('/');
    // The last segment must be non-empty, so a URL ending in '/' has no tree path.
    if (name_start == std::string_view::npos || name_start + 1 == url.size()) {
        return std::nullopt;
    }
    const std::string_view before = url.substr(0, name_start);
    for (const std::string_view folder : {"files", "patches"}) {
        // The folder must be a whole segment: the size test guarantees a character before it, and
        // that character must be '/'. So "xfiles/d" does not match, and neither does a bare
        // "files/d".
        if (before.size() > folder.size() && before.ends_with(folder) &&
            before[before.size() - folder.size() - 1] == '/') {
            // Returns from the folder onwards; a URL ending in "/tree/files/abc" gives
            // "files/abc".
            return std::string(url.substr(name_start - folder.size()));
        }
    }
    return std::nullopt;
}

std::vector<std::string> download_addresses(std::string_view url, const Manifest& manifest,
                                            std::string_view origin) {
    std::vector<std::string> addresses;
    // Duplicates are dropped by a linear search, keeping the first place an address earned.
    const auto add = [&](std::string address) {
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(std::move(address));
        }
    };
    const auto path = tree_path_of(url);
    if (!path) {
        add(std::string(url));
        return addresses;
    }
    // Trailing slashes are stripped before joining with "/", so "A/" and "A" make the same address
    // and compare equal.
    const auto base = [](std::string_view text) {
        while (text.ends_with('/')) {
            text.remove_suffix(1);
        }
        return std::string(text);
    };
    const std::vector<std::string> no_mirrors;
    const auto& mirrors = manifest.mirrors ? *manifest.mirrors : no_mirrors;
    const std::string origin_base = base(origin);
    const bool origin_is_mirror = std::any_of(
        mirrors.begin(), mirrors.end(), [&](const auto& m) { return base(m) == origin_base; });
    // Example: with mirrors [A, B] and origin "B/", the order is B/files/d, then `url`, then
    // A/files/d. The second B and the origin are already listed and are skipped.
    if (origin_is_mirror) {
        add(origin_base + "/" + *path);
    }
    add(std::string(url));
    for (const auto& mirror : mirrors) {
        add(base(mirror) + "/" + *path);
    }
    // The origin is used only when it is itself a base URL; mirrors from the general reader have
    // already been checked as base URLs.
    if (is_base_url(origin_base)) {
        add(origin_base + "/" + *path);
    }
    return addresses;
}

const CompressedForm* usable_compressed(const ManifestFile& file) {
    if (file.compressed && file.compressed->algorithm == zstd_algorithm) {
        // The pointer refers into `file` and is valid only while that file and its compressed form
        // live.
        return &*file.compressed;
    }
    return nullptr;
}

std::uint64_t whole_download_size(const ManifestFile& file) {
    const CompressedForm* compressed = usable_compressed(file);
    return compressed != nullptr ? compressed->size : file.size;
}

Manifest parse_manifest(std::string_view bytes) {
    // The plain reader gives nothing for any text it does not take, and then the general reader
    // decides and words the refusal.
    if (std::optional<Manifest> plain = read_plain_manifest(bytes)) {
        check_size_total(*plain);
        return std::move(*plain);
    }
    return read_manifest_document(bytes);
}

Manifest read_manifest_document(std::string_view bytes) {
    // No duplicate policy is passed, so any key repeated anywhere in the document refuses it.
    const Json document = json_read::parse(bytes);
    const ObjectReader reader(document, "");
    Manifest manifest;
    manifest.schema = reader.required_i64("schema");
    manifest.product = reader.required_string("product");
    manifest.channel = reader.required_string("channel");
    manifest.version = reader.required_string("version");
    manifest.release_id = reader.required_string("release_id");
    manifest.released_at = reader.required_string("released_at");
    manifest.entry_point = reader.string_or("entry_point", "");
    manifest.min_launcher = reader.string_or("min_launcher", "");
    manifest.notes = reader.string_or("notes", "");
    manifest.notes_url = reader.string_or("notes_url", "");
    // total_size defaults to 0 and is not compared with the files' sizes here.
    manifest.total_size = reader.u64_or("total_size", 0);
    if (const Json* files = reader.member("files")) {
        manifest.files = read_files(*files, reader.field("files"));
    }
    if (const Json* patches = reader.member("patches")) {
        manifest.patches = read_patches(*patches, reader.field("patches"));
    }
    if (const Json* kind = reader.member("kind")) {
        // At the root the field path is just the key, so the bare name matches what reader.field
        // would give.
        manifest.kind = json_read::as_string(*kind, "kind");
    }
    if (const Json* sequence = reader.member("sequence")) {
        manifest.sequence = json_read::as_u64(*sequence, "sequence");
    }
    if (const Json* mirrors = reader.member("mirrors")) {
        manifest.mirrors = json_read::as_string_array(*mirrors, "mirrors");
        for (std::size_t i = 0; i < manifest.mirrors->size(); ++i) {
            const std::string& url = (*manifest.mirrors)[i];
            if (!is_base_url(url)) {
                // The index is written into the field name, so the refusal points at the exact
                // mirror.
                throw json_read::Error("invalid value for field `mirrors[" + std::to_string(i) +
                                       "]`: " + clip_for_message(url) +
                                       " is not an http or https base URL");
            }
        }
    }
    if (const Json* expires = reader.member("expires")) {
        manifest.expires = json_read::as_string(*expires, "expires");
        // The time must parse, but the text is stored as given, so to_json writes back the
        // publisher's own form.
        if (!parse_rfc3339(*manifest.expires)) {
            throw json_read::Error(
                "invalid value for field `expires`: " + clip_for_message(*manifest.expires) +
                " is not an RFC 3339 date and time");
        }
    }
    // Runs last, over every file, compressed form and patch, once all of them are read.
    check_size_total(manifest);
    return manifest;
}

nlohmann::ordered_json to_json(const CompressedForm& compressed) {
    // ordered_json keeps insertion order, so keys are written in the order set here and not
    // sorted.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["algorithm"] = compressed.algorithm;
    out["size"] = compressed.size;
    out["sha256"] = compressed.sha256;
    out["url"] = compressed.url;
    return out;
}

nlohmann::ordered_json to_json(const ManifestFile& file) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["path"] = file.path;
    out["size"] = file.size;
    out["sha256"] = file.sha256;
    out["url"] = file.url;
    out["exec"] = file.exec;
    if (file.compressed) {
        out["compressed"] = to_json(*file.compressed);
    }
    return out;
}

nlohmann::ordered_json to_json(const ManifestPatch& patch) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["path"] = patch.path;
    out["from_sha256"] = patch.from_sha256;
    out["to_sha256"] = patch.to_sha256;
    out["size"] = patch.size;
    out["sha256"] = patch.sha256;
    out["url"] = patch.url;
    out["algorithm"] = patch.algorithm;
    return out;
}

nlohmann::ordered_json to_json(const Manifest& manifest) {
    // Files and patches are always written, as an empty array or object when there are none. The
    // four optional members are written only when present, so a key absent in the source stays
    // absent.
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& file : manifest.files) {
        files.push_back(to_json(file));
    }
    nlohmann::ordered_json patches = nlohmann::ordered_json::object();
    for (const auto& [label, list] : manifest.patches) {
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (const auto& patch : list) {
            entries.push_back(to_json(patch));
        }
        patches[label] = std::move(entries);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["schema"] = manifest.schema;
    out["product"] = manifest.product;
    out["channel"] = manifest.channel;
    out["version"] = manifest.version;
    out["release_id"] = manifest.release_id;
    out["released_at"] = manifest.released_at;
    out["entry_point"] = manifest.entry_point;
    out["min_launcher"] = manifest.min_launcher;
    out["notes"] = manifest.notes;
    out["notes_url"] = manifest.notes_url;
    out["total_size"] = manifest.total_size;
    out["files"] = std::move(files);
    out["patches"] = std::move(patches);
    if (manifest.kind) {
        out["kind"] = *manifest.kind;
    }
    if (manifest.sequence) {
        out["sequence"] = *manifest.sequence;
    }
    if (manifest.expires) {
        out["expires"] = *manifest.expires;
    }
    if (manifest.mirrors) {
        out["mirrors"] = *manifest.mirrors;
    }
    return out;
}

} // namespace brimvale
