#include "core/model/install_state.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <system_error>

#include "core/model/error.hpp"
#include "core/model/json_read.hpp"
#include "core/model/plain_json.hpp"
#include "core/model/text.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/text.hpp"

namespace brimvale {

namespace {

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
    // The two make one fact: the channel means nothing without the sequence.
    if (const Json* sequence = in.member("sequence")) {
        state.sequence = json_read::as_u64(*sequence, "sequence");
        state.channel = in.string_or("channel", "");
    }
    return state;
}

// The one object in which a repeated key is tolerated: a path listed twice in `files`, where
// the later entry wins (the parser overwrites the earlier one).
bool allow_repeated_paths(const std::vector<std::string>& keys) {
    return keys.size() == 1 && keys.front() == "files";
}

// The text nlohmann::json writes for a string with ensure_ascii off: quote, backslash and the
// control characters escaped, everything else as it stands. Text that is not UTF-8 fails as it
// does there: the library's own dump of it throws its serialization error.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    if (!is_valid_utf8(text)) {
        [[maybe_unused]] const std::string refused = nlohmann::json(std::string(text)).dump();
    }
    out += '"';
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) {
            continue;
        }
        out.append(text, plain_from, i - plain_from);
        plain_from = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += hex[static_cast<unsigned char>(c) >> 4];
            out += hex[static_cast<unsigned char>(c) & 0x0F];
        }
    }
    out.append(text, plain_from);
    out += '"';
}

} // namespace

// A state of a hundred thousand files is read before every check: building a JSON document of it
// first took most of that time.
std::optional<InstallState> read_plain_install_state(std::string_view bytes) {
    using plain_json::Keys;
    using plain_json::not_plain;
    static constexpr std::array<std::string_view, 6> known{"version", "release_id", "entry_point",
                                                           "files",   "channel",    "sequence"};
    static constexpr std::array<std::string_view, 3> entry_keys{"sha256", "size", "mtime"};
    try {
        plain_json::PlainText text(bytes);
        Keys keys(known);
        InstallState state;
        std::string channel;
        std::string path;
        text.object([&](std::string_view key) {
            switch (keys.see(key)) {
            case 0:
                text.string(state.version);
                break;
            case 1:
                text.string(state.release_id);
                break;
            case 2:
                text.string(state.entry_point);
                break;
            case 3:
                text.object([&](std::string_view listed) {
                    path = listed;
                    Keys entry(entry_keys);
                    TrackedFile file;
                    text.object([&](std::string_view field) {
                        switch (entry.see(field)) {
                        case 0:
                            text.string(file.sha256);
                            break;
                        case 1:
                            file.size = text.u64();
                            break;
                        case 2:
                            file.mtime = text.i64();
                            break;
                        default:
                            text.skip_scalar();
                        }
                    });
                    entry.require({0, 1, 2});
                    // A path listed twice: the later entry wins, as in the general reader.
                    state.files[path] = std::move(file);
                });
                break;
            case 4:
                text.string(channel);
                break;
            case 5:
                state.sequence = text.u64();
                break;
            default:
                text.skip_scalar();
            }
        });
        if (!text.at_end()) {
            return std::nullopt;
        }
        // The two make one fact: the channel means nothing without the sequence.
        if (state.sequence) {
            state.channel = std::move(channel);
        }
        return state;
    } catch (const plain_json::NotPlain&) {
        return std::nullopt;
    }
}

std::filesystem::path install_state_file(const std::filesystem::path& install_dir) {
    return install_dir / install_state_file_name;
}

bool is_launcher_entry(const std::filesystem::path& inside) {
    const std::string name = platform::path_to_utf8(inside);
    return name == install_state_file_name || name == install_state_temp_name ||
           name == install_lock_file_name;
}

InstallState load_install_state(const std::filesystem::path& install_dir) {
    const auto dir = platform::Dir::open(install_dir);
    if (!dir) {
        return {};
    }
    return load_install_state(*dir);
}

InstallState load_install_state(const platform::Dir& dir) {
    // Room for hundreds of thousands of files; a larger file is not read and counts as empty.
    constexpr std::uint64_t state_size_limit = std::uint64_t{256} << 20;
    // Not through a link and never from a FIFO or a device, which could hang the reader.
    auto file = dir.open_regular(install_state_file_name);
    if (!file) {
        return {};
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const auto got = file->read(buffer, sizeof buffer);
        if (!got) {
            return {};
        }
        if (*got == 0) {
            break;
        }
        bytes.append(buffer, *got);
        if (bytes.size() > state_size_limit) {
            return {};
        }
    }
    if (std::optional<InstallState> plain = read_plain_install_state(bytes)) {
        return std::move(*plain);
    }
    return read_install_state_document(bytes).value_or(InstallState{});
}

std::optional<InstallState> read_install_state_document(std::string_view bytes) {
    try {
        return install_state_from_json(json_read::parse(bytes, allow_repeated_paths));
    } catch (const json_read::Error&) {
        return std::nullopt;
    }
}

std::string install_state_text(const InstallState& state) {
    // Written directly rather than through a JSON value: the state is saved after every installed
    // file, so an install of n files writes this text n times, and building and dumping a JSON
    // tree each time dominated installs of many small files.
    std::string out;
    out.reserve(128 + state.files.size() * 160);
    out += "{\n  \"version\": ";
    append_json_string(out, state.version);
    out += ",\n  \"release_id\": ";
    append_json_string(out, state.release_id);
    out += ",\n  \"entry_point\": ";
    append_json_string(out, state.entry_point);
    out += ",\n  \"files\": {";
    const char* separator = "\n    ";
    for (const auto& [path, file] : state.files) {
        out += separator;
        separator = ",\n    ";
        append_json_string(out, path);
        out += ": {\n      \"sha256\": ";
        append_json_string(out, file.sha256);
        out += ",\n      \"size\": ";
        out += std::to_string(file.size);
        out += ",\n      \"mtime\": ";
        out += std::to_string(file.mtime);
        out += "\n    }";
    }
    out += state.files.empty() ? "}" : "\n  }";
    if (state.sequence) {
        out += ",\n  \"channel\": ";
        append_json_string(out, state.channel);
        out += ",\n  \"sequence\": ";
        out += std::to_string(*state.sequence);
    }
    out += "\n}";
    return out;
}

void save_install_state(const std::filesystem::path& install_dir, const InstallState& state) {
    std::error_code ec;
    std::filesystem::create_directories(install_dir, ec);
    if (ec) {
        throw LauncherError::io(install_dir, ec);
    }
    const auto dir = platform::Dir::open(install_dir);
    if (!dir) {
        throw LauncherError::io(install_dir, dir.error().code);
    }
    save_install_state(*dir, install_dir, state);
}

void save_install_state(const platform::Dir& dir, const std::filesystem::path& install_dir,
                        const InstallState& state) {
    std::string text;
    try {
        text = install_state_text(state);
    } catch (const nlohmann::json::exception& e) {
        throw LauncherError::serialization(e.what());
    }
    const std::filesystem::path target = install_state_file(install_dir);
    const std::filesystem::path temporary = install_dir / install_state_temp_name;
    // A fresh temporary (a leftover, or a link planted under its name, is removed, not written
    // through), flushed before the rename, so a power cut leaves the old or the new state,
    // never an empty or torn file.
    if (const auto replaced =
            dir.replace_file(install_state_file_name, install_state_temp_name, text);
        !replaced) {
        throw LauncherError::io(
            replaced.error().path == std::filesystem::path(install_state_temp_name) ? temporary
                                                                                    : target,
            replaced.error().code);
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
