/*
 * Reads, checks and writes the launcher's settings record in the data directory, and holds the
 * rules that decide what those settings may pass to the game. load_settings reads a size-limited
 * file and parses it through settings_from_json, which takes either the named-field object or an
 * older positional array. It then validates channel, profile, download limit and install
 * directory, and falls back to default settings for the whole record on any failure.
 * write_settings_file always writes the object form through settings_to_json and a durable file
 * replacement. The remaining functions are checks used elsewhere: which origin applies, which
 * extra game arguments are kept or refused, and whether a channel can name a folder on Windows.
 */
#include "core/model/settings.hpp"

#include "core/build_config.hpp"
#include "core/model/error.hpp"
#include "core/model/json_read.hpp"
#include "core/model/paths.hpp"
#include "core/model/portable_names.hpp"
#include "core/platform/files.hpp"
#include "core/platform/text.hpp"

namespace brimvale {

namespace {

using json_read::Json;

std::optional<std::filesystem::path> to_path(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    return platform::path_from_utf8(*text);
}

std::optional<std::string> nullable_string_at(const Json& value, const std::string& field) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return json_read::as_string(value, field);
}

Settings settings_from_array(const Json& values) {
    static constexpr std::size_t field_count = 9;
    if (values.size() > field_count) {
        throw json_read::Error("invalid length " + std::to_string(values.size()) +
                               ", expected at most " + std::to_string(field_count) +
                               " settings values");
    }
    Settings s;
    const std::size_t n = values.size();
    if (n > 0) {
        // A JSON null here means no server URL is set, as opposed to an empty string.
        s.server_url = nullable_string_at(values[0], "server_url");
    }
    if (n > 1) {
        s.channel = json_read::as_string(values[1], "channel");
    }
    if (n > 2) {
        s.install_dir = to_path(nullable_string_at(values[2], "install_dir"));
    }
    if (n > 3) {
        s.profile = json_read::as_string(values[3], "profile");
    }
    if (n > 4) {
        s.extra_args = json_read::as_string_array(values[4], "extra_args");
    }
    if (n > 5) {
        s.close_on_launch = json_read::as_bool(values[5], "close_on_launch");
    }
    if (n > 6) {
        s.auto_update = json_read::as_bool(values[6], "auto_update");
    }
    if (n > 7) {
        s.deep_verify = json_read::as_bool(values[7], "deep_verify");
    }
    if (n > 8) {
        s.download_limit_kbps = json_read::as_u64(values[8], "download_limit_kbps");
    }
    return s;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_value_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}

} // namespace

Settings settings_from_json(const Json& value) {
    if (value.is_array()) {
        return settings_from_array(value);
    }
    // Each missing field takes its value from a default-constructed Settings, so a record written
    // by an older launcher still loads.
    const Settings defaults;
    const json_read::ObjectReader in(value, "");
    Settings s;
    s.server_url = in.nullable_string("server_url");
    s.channel = in.string_or("channel", defaults.channel);
    s.install_dir = to_path(in.nullable_string("install_dir"));
    s.profile = in.string_or("profile", defaults.profile);
    s.extra_args = in.string_array_or("extra_args", defaults.extra_args);
    s.close_on_launch = in.bool_or("close_on_launch", defaults.close_on_launch);
    s.auto_update = in.bool_or("auto_update", defaults.auto_update);
    s.deep_verify = in.bool_or("deep_verify", defaults.deep_verify);
    s.download_limit_kbps = in.u64_or("download_limit_kbps", defaults.download_limit_kbps);
    return s;
}

// Always emits every field in the object form, with null for an unset server URL or install
// directory, so a record read from the array form is rewritten as an object on its next save.
nlohmann::ordered_json settings_to_json(const Settings& s) {
    nlohmann::ordered_json out;
    out["server_url"] = s.server_url ? nlohmann::ordered_json(*s.server_url) : nullptr;
    out["channel"] = s.channel;
    out["install_dir"] =
        s.install_dir ? nlohmann::ordered_json(platform::path_to_utf8(*s.install_dir)) : nullptr;
    out["profile"] = s.profile;
    out["extra_args"] = s.extra_args;
    out["close_on_launch"] = s.close_on_launch;
    out["auto_update"] = s.auto_update;
    out["deep_verify"] = s.deep_verify;
    out["download_limit_kbps"] = s.download_limit_kbps;
    return out;
}

std::string settings_file_text(const Settings& settings) {
    return settings_to_json(settings).dump(2);
}

Settings load_settings(const std::filesystem::path& data_dir) {
    // Far more than any settings record needs; a larger file is not read at all.
    constexpr std::uint64_t settings_size_limit = std::uint64_t{1} << 20;
    const auto bytes = platform::read_file(settings_file(data_dir), settings_size_limit);
    // When read_file gives nothing, the launcher runs on defaults rather than failing.
    if (!bytes) {
        return {};
    }
    try {
        // A single invalid field rejects the whole record, not only that field. The channel and
        // profile must be usable as folder names, and the limit must not exceed
        // max_download_limit_kbps.
        Settings s = settings_from_json(json_read::parse(*bytes));
        // A NUL in the install directory would cut the path short at the system call, so the
        // folder touched would not be the one written.
        if (!is_valid_folder_name(s.channel) || !is_valid_folder_name(s.profile) ||
            s.download_limit_kbps > max_download_limit_kbps ||
            (s.install_dir && s.install_dir->native().find(std::filesystem::path::value_type{}) !=
                                  std::filesystem::path::string_type::npos)) {
            return {};
        }
        return s;
    } catch (const json_read::Error&) {
        return {};
    }
}

void write_settings_file(const std::filesystem::path& data_dir, const Settings& settings) {
    std::string text;
    try {
        text = settings_file_text(settings);
    } catch (const nlohmann::json::exception& e) {
        throw LauncherError::serialization(e.what());
    }
    replace_file_durably(settings_file(data_dir), text);
}

std::string effective_origin(const Settings& settings, std::string_view default_origin) {
    return settings.server_url ? *settings.server_url : std::string(default_origin);
}

std::string effective_origin(const Settings& settings) {
    return effective_origin(settings, build::default_origin);
}

bool is_development_origin(std::string_view origin) {
    return origin == "http://localhost:8090" || origin == "http://127.0.0.1:8090";
}

// A stored localhost server URL is dropped unless this build's own default origin is also a
// development one, so a release build falls back to its built-in server instead of a leftover test
// address.
void apply_development_origin_rule(Settings& settings, std::string_view default_origin) {
    if (settings.server_url && is_development_origin(*settings.server_url) &&
        !is_development_origin(default_origin)) {
        settings.server_url.reset();
    }
}

// Bounds: the shortest accepted argument is "--x" (3 bytes), and 162 is "--", a name, "=" and a
// value of up to 120. For example, "--fov=90" passes, while "--Fov" (uppercase name) and "--fov="
// (empty value) are refused.
bool is_allowed_extra_arg(std::string_view arg) {
    if (arg.size() < 3 || arg.size() > 162 || arg.substr(0, 2) != "--") {
        return false;
    }
    const std::string_view rest = arg.substr(2);
    const std::size_t eq = rest.find('=');
    const std::string_view name = rest.substr(0, eq);
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        if (!is_name_char(c)) {
            return false;
        }
    }
    if (eq == std::string_view::npos) {
        return true;
    }
    const std::string_view value = rest.substr(eq + 1);
    if (value.empty() || value.size() > 120) {
        return false;
    }
    for (const char c : value) {
        if (!is_value_char(c)) {
            return false;
        }
    }
    return true;
}

// Drops refused arguments silently and keeps the survivors in their original order.
std::vector<std::string> filter_extra_args(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
    for (const auto& arg : args) {
        if (is_allowed_extra_arg(arg)) {
            kept.push_back(arg);
        }
    }
    return kept;
}

// Matches both "--profile" and "--profile=x". These three names are the ones the launcher supplies
// itself, so a duplicate from the settings would conflict with them.
bool is_launcher_managed_arg(std::string_view arg) {
    if (!arg.starts_with("--")) {
        return false;
    }
    std::string_view name = arg.substr(2);
    name = name.substr(0, name.find('='));
    return name == "config-dir" || name == "profile" || name == "channel";
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // C0 and DEL, then C1 (U+0080 to U+009F), which UTF-8 writes as C2 80 to C2 9F.
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
        // This only looks at a C2 byte that has a following byte, so a lone C2 at the very end is
        // not counted as a control character.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                return true;
            }
        }
    }
    return false;
}

// Unlike filter_extra_args, this throws on the first offending value instead of dropping it, so
// the player sees why the game was not started.
void require_own_game_arguments(const Settings& settings) {
    if (has_control_character(settings.profile)) {
        throw LauncherError::message("the profile contains a control character");
    }
    if (has_control_character(settings.channel)) {
        throw LauncherError::message("the channel contains a control character");
    }
    for (const auto& arg : settings.extra_args) {
        if (is_launcher_managed_arg(arg)) {
            const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
            throw LauncherError::message("the extra argument " + std::string(name) +
                                         " is set by the launcher");
        }
    }
}

bool is_valid_folder_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // The view is built with an explicit length of 4 so that the NUL byte is part of the searched
    // set; a plain literal would stop before it.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Only these three problems are reported, and the first one found in NameProblem order is
// returned. For example, "con" yields "con is " followed by the device-name phrase.
std::optional<std::string> channel_folder_problem(std::string_view channel) {
    for (const NameProblem problem : windows_component_problems(channel)) {
        if (problem == NameProblem::reserved_device ||
            problem == NameProblem::trailing_dot_or_space ||
            problem == NameProblem::forbidden_character) {
            return std::string(channel) + " is " + std::string(problem_text(problem));
        }
    }
    return std::nullopt;
}

std::filesystem::path install_dir_for(const std::filesystem::path& data_dir,
                                      const Settings& settings) {
    // An explicit install directory wins; otherwise each channel gets its own default folder under
    // the data directory.
    return settings.install_dir ? *settings.install_dir
                                : default_install_dir(data_dir, settings.channel);
}

} // namespace brimvale
