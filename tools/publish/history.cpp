#include "history.hpp"

#include <algorithm>
#include <system_error>

#include "core/model/json_read.hpp"
#include "core/model/text.hpp"
#include "failure.hpp"
#include "storage.hpp"

namespace brimvale::dist {

namespace {

constexpr std::string_view record_suffix = ".json";
// Records hold a manifest; even one of a very large release stays far below this.
constexpr std::size_t record_limit = std::size_t{256} << 20;

ReleaseRecord read_record(const std::filesystem::path& path) {
    const std::optional<std::string> text = read_small_file(path, record_limit);
    if (!text) {
        throw Failure("it disappeared");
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
        record.manifest = parse_manifest(manifest->dump());
        return record;
    } catch (const json_read::Error& e) {
        throw Failure(e.what());
    }
}

} // namespace

std::filesystem::path record_file(const std::filesystem::path& root, const Target& target,
                                  const std::string& release_id) {
    return tree::history_dir(root, target) / (release_id + std::string(record_suffix));
}

History load_history(const std::filesystem::path& root, const Target& target,
                     const std::string& release_id) {
    namespace fs = std::filesystem;
    History history;
    const fs::path dir = tree::history_dir(root, target);
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        return history;
    }
    const fs::path current = record_file(root, target, release_id);
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        // Temporaries of an interrupted publish start with a dot.
        if (name.starts_with('.') || !name.ends_with(record_suffix) || !it->is_regular_file(ec)) {
            continue;
        }
        try {
            ReleaseRecord record = read_record(path);
            history.next_sequence = std::max(history.next_sequence, record.sequence + 1);
            if (path != current) {
                history.releases.push_back(std::move(record));
            }
        } catch (const Failure& e) {
            history.warnings.push_back("skipping the release record " + display_text(path) + ": " +
                                       e.what());
        }
    }
    if (ec) {
        throw Failure("cannot read the release history " + display_text(dir) + ": " + ec.message());
    }
    std::sort(
        history.releases.begin(), history.releases.end(),
        [](const ReleaseRecord& a, const ReleaseRecord& b) { return a.sequence > b.sequence; });
    return history;
}

std::string record_json(const ReleaseRecord& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["sequence"] = record.sequence;
    out["manifest"] = to_json(record.manifest);
    return out.dump(2) + "\n";
}

} // namespace brimvale::dist
