/*
 * Converts release manifests between JSON and the Manifest struct. parse_manifest reads the
 * document with json_read's strict parser and its default duplicate policy. Required fields throw
 * when missing, optional ones fall back to empty text or zero, and files and patches are read
 * element by element with paths such as "files[3]". The to_json overloads write every field back,
 * defaults included, in struct order.
 */
#include "manifest.hpp"

#include "json_read.hpp"

namespace brimvale {

namespace {

using json_read::Json;
using json_read::ObjectReader;

// where is the element's path, such as "files[0]", so a missing hash is reported as
// "files[0].sha256". exec is false when absent; every other field is required.
ManifestFile read_file(const Json& value, std::string where) {
    const ObjectReader reader(value, std::move(where));
    ManifestFile file;
    file.path = reader.required_string("path");
    file.size = reader.required_u64("size");
    file.sha256 = reader.required_string("sha256");
    file.url = reader.required_string("url");
    file.exec = reader.bool_or("exec", false);
    return file;
}

// algorithm is the patch's only optional field and reads as empty when absent.
ManifestPatch read_patch(const Json& value, std::string where) {
    const ObjectReader reader(value, std::move(where));
    ManifestPatch patch;
    patch.path = reader.required_string("path");
    patch.from_sha256 = reader.required_string("from_sha256");
    patch.to_sha256 = reader.required_string("to_sha256");
    patch.size = reader.required_u64("size");
    patch.sha256 = reader.required_string("sha256");
    patch.url = reader.required_string("url");
    patch.algorithm = reader.string_or("algorithm", "");
    return patch;
}

// Returns its argument unchanged, so a caller can check and bind the array in one step.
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
        files.push_back(read_file(array[i], field + "[" + std::to_string(i) + "]"));
    }
    return files;
}

// patches is an object mapping each label to an array, so an error names a path such as
// "patches.<label>[1].url". std::map sorts the labels, so their order in the input is not kept.
std::map<std::string, std::vector<ManifestPatch>> read_patches(const Json& value,
                                                               const std::string& field) {
    if (!value.is_object()) {
        json_read::fail_type(field, "an object", value);
    }
    std::map<std::string, std::vector<ManifestPatch>> patches;
    for (const auto& [label, entries] : value.items()) {
        const std::string where = field + "." + label;
        const Json& array = expect_array(entries, where);
        std::vector<ManifestPatch> list;
        list.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i) {
            list.push_back(read_patch(array[i], where + "[" + std::to_string(i) + "]"));
        }
        // emplace would skip a second entry with the same label, but the parser has already
        // refused a repeated key unless the duplicate policy allowed it.
        patches.emplace(label, std::move(list));
    }
    return patches;
}

} // namespace

Manifest parse_manifest(std::string_view bytes) {
    const Json document = json_read::parse(bytes);
    const ObjectReader reader(document, "");
    Manifest manifest;
    // schema goes through as_i64, so any integer in the signed 64-bit range is accepted, and an
    // unsigned value beyond that range gets a range error.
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
    // A missing total_size reads as 0; files and patches stay empty when absent.
    manifest.total_size = reader.u64_or("total_size", 0);
    // member throws on null, so "files": null is an error, not an empty list.
    if (const Json* files = reader.member("files")) {
        manifest.files = read_files(*files, reader.field("files"));
    }
    if (const Json* patches = reader.member("patches")) {
        manifest.patches = read_patches(*patches, reader.field("patches"));
    }
    return manifest;
}

nlohmann::ordered_json to_json(const ManifestFile& file) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["path"] = file.path;
    out["size"] = file.size;
    out["sha256"] = file.sha256;
    out["url"] = file.url;
    out["exec"] = file.exec;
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

// Optional fields are always written, even at their defaults, so parsing a manifest without
// "entry_point" and writing it back yields "entry_point": "".
nlohmann::ordered_json to_json(const Manifest& manifest) {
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
        // Labels are emitted in the map's sorted order, whatever their order in the parsed input.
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
    return out;
}

} // namespace brimvale
