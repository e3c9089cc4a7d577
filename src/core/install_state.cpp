#include "install_state.hpp"

#include <chrono>
#include <system_error>

#include "error.hpp"
#include "json_read.hpp"
#include "platform/platform.hpp"

namespace brimvale {

namespace {

constexpr const char* state_file_name = ".brimvale-install.json";
constexpr const char* temporary_suffix = ".tmp";

using json_read::Json;

TrackedFile tracked_file_from_json(const Json& value, const std::string& where) {
    const json_read::ObjectReader in(value, where);
    TrackedFile file;
    file.sha256 = in.required_string("sha256");
    file.size = in.required_u64("size");
    file.mtime = in.required_i64("mtime");
    return file;
}

InstallState install_state_from_json(const Json& value) {
    const json_read::ObjectReader in(value, "");
    InstallState state;
    state.version = in.string_or("version", "");
    state.release_id = in.string_or("release_id", "");
    state.entry_point = in.string_or("entry_point", "");
    if (const Json* files = in.member("files")) {
        if (!files->is_object()) {
            json_read::fail_type("files", "an object", *files);
        }
        for (const auto& [path, entry] : files->items()) {
            state.files[path] = tracked_file_from_json(entry, "files." + path);
        }
    }
    return state;
}

// The one object in which a repeated key is tolerated: a path listed twice in `files`, where
// the later entry wins (the parser overwrites the earlier one).
bool allow_repeated_paths(const std::vector<std::string>& keys) {
    return keys.size() == 1 && keys.front() == "files";
}

} // namespace

std::filesystem::path install_state_file(const std::filesystem::path& install_dir) {
    return install_dir / state_file_name;
}

InstallState load_install_state(const std::filesystem::path& install_dir) {
    const auto bytes = platform::read_file(install_state_file(install_dir));
    if (!bytes) {
        return {};
    }
    try {
        return install_state_from_json(json_read::parse(*bytes, allow_repeated_paths));
    } catch (const json_read::Error&) {
        return {};
    }
}

std::string install_state_text(const InstallState& state) {
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    // The state is saved after every installed file, so this runs once per file. The map's keys
    // are unique and sorted already: append them in order instead of inserting by key, which
    // searches the object linearly and made every save quadratic in the number of files.
    auto& entries = files.get_ref<nlohmann::ordered_json::object_t&>();
    entries.reserve(state.files.size());
    for (const auto& [path, file] : state.files) {
        nlohmann::ordered_json entry;
        entry["sha256"] = file.sha256;
        entry["size"] = file.size;
        entry["mtime"] = file.mtime;
        entries.emplace_back(path, std::move(entry));
    }
    nlohmann::ordered_json out;
    out["version"] = state.version;
    out["release_id"] = state.release_id;
    out["entry_point"] = state.entry_point;
    out["files"] = std::move(files);
    return out.dump(2);
}

void save_install_state(const std::filesystem::path& install_dir, const InstallState& state) {
    std::error_code ec;
    std::filesystem::create_directories(install_dir, ec);
    if (ec) {
        throw LauncherError::io(install_dir, ec);
    }
    std::string text;
    try {
        text = install_state_text(state);
    } catch (const nlohmann::json::exception& e) {
        throw LauncherError::serialization(e.what());
    }
    const std::filesystem::path target = install_state_file(install_dir);
    std::filesystem::path temporary = target;
    temporary += temporary_suffix;
    // Flushed before the rename, so a power cut leaves the old or the new state, never an empty
    // or torn file.
    if (const std::error_code write_error = platform::write_file(temporary, text, true)) {
        throw LauncherError::io(temporary, write_error);
    }
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        throw LauncherError::io(target, ec);
    }
}

std::int64_t mtime_seconds(std::filesystem::file_time_type time) {
    const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
    // duration_cast truncates toward zero, which for times after the epoch is the whole seconds
    // elapsed.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

} // namespace brimvale
