#include "core/app/commands.hpp"

#include <functional>

#include "core/app/operations.hpp"
#include "core/build_config.hpp"
#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/install_state.hpp"
#include "core/model/json_read.hpp"
#include "core/model/paths.hpp"
#include "core/model/safe_join.hpp"
#include "core/model/text.hpp"
#include "core/platform/platform.hpp"

namespace brimvale {

namespace {

using Json = nlohmann::ordered_json;

// An argument that cannot be read: reported to the page as a plain string before the body runs.
struct ArgumentError {
    std::string text;
};

// Reads one named argument from the argument object's JSON text.
json_read::Json argument(std::string_view command, std::string_view name,
                         std::string_view args_json) {
    const auto fail = [&](const std::string& detail) {
        return ArgumentError{"invalid args `" + std::string(name) + "` for command `" +
                             std::string(command) + "`: " + detail};
    };
    json_read::Json args;
    try {
        args = json_read::parse(args_json);
    } catch (const json_read::Error& e) {
        throw fail(e.what());
    }
    if (!args.is_object()) {
        throw fail("the arguments must be a JSON object");
    }
    const auto it = args.find(name);
    if (it == args.end()) {
        throw fail("command " + std::string(command) + " missing required key " +
                   std::string(name));
    }
    return *it;
}

// Whether the file-system metadata of `path` can be read (following links).
bool has_metadata(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

Json state_view_of(const AppState& state) {
    return build_state_view(state);
}

Json get_state(AppState& state) {
    return state_view_of(state);
}

Json save_settings(AppState& state, std::string_view args_json) {
    Settings settings;
    try {
        settings = settings_from_json(argument("save_settings", "newSettings", args_json));
    } catch (const json_read::Error& e) {
        throw ArgumentError{
            std::string("invalid args `newSettings` for command `save_settings`: ") + e.what()};
    }
    // The channel and the profile each become a folder name (and the channel a URL segment);
    // names that would lead outside the launcher's directories are refused.
    if (!is_valid_folder_name(settings.channel)) {
        throw LauncherError::message("the channel is not a valid folder name: " + settings.channel);
    }
    if (!is_valid_folder_name(settings.profile)) {
        throw LauncherError::message("the profile is not a valid folder name: " + settings.profile);
    }
    if (settings.install_dir) {
        require_valid_install_dir(*settings.install_dir);
    }
    settings.extra_args = filter_extra_args(settings.extra_args);
    ensure_working_dirs(state.data_dir());
    write_settings_file(state.data_dir(), settings);
    state.replace_settings(std::move(settings));
    return state_view_of(state);
}

Json cancel_update(AppState& state) {
    state.raise_cancel();
    return nullptr;
}

Json open_folder(Desktop& desktop, std::string_view args_json) {
    const auto value = argument("open_folder", "path", args_json);
    if (!value.is_string()) {
        throw ArgumentError{
            "invalid args `path` for command `open_folder`: invalid type: expected a string"};
    }
    const std::filesystem::path path = value.get<std::string>();
    if (!has_metadata(path)) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec) {
            throw LauncherError::io(path, ec);
        }
    }
    try {
        desktop.open_folder(path);
    } catch (const std::exception& e) {
        throw LauncherError::io(display_text(path), e.what());
    }
    return nullptr;
}

Json repair_install(AppState& state) {
    const Settings settings = state.settings();
    const auto install_dir = install_dir_for(state.data_dir(), settings);
    require_valid_install_dir(install_dir);
    if (!has_metadata(install_dir)) {
        return nullptr; // nothing installed
    }
    const platform::Dir dir = open_install_dir(install_dir);
    if (is_default_install_dir(state.data_dir(), settings)) {
        // The channel's own directory inside the launcher's data: it holds nothing but the game.
        // It is removed through its parent, following no link inside it, while no update, from
        // this data directory or another, may write there.
        const platform::FileLock lock = lock_install_dir(dir, install_dir);
        const auto own = default_install_dir(state.data_dir(), settings.channel);
        const platform::Dir parent = open_install_dir(own.parent_path());
        if (const auto error = parent.remove_tree(own.filename())) {
            throw LauncherError::io(install_dir, error.code);
        }
        return nullptr;
    }
    // A folder the player chose may hold other things too: delete only what the launcher
    // installed, then its record, then the directories this left empty. Nothing is deleted
    // through a link: a tracked path below a linked folder is left alone. Without a record
    // nothing at all is touched.
    platform::BeneathError error;
    if (dir.stat(install_state_file_name, error).type != platform::EntryType::regular) {
        return nullptr;
    }
    const platform::FileLock lock = lock_install_dir(dir, install_dir);
    const InstallState installed = load_install_state(install_dir);
    for (const auto& [path, tracked] : installed.files) {
        try {
            safe_join(install_dir, path);
        } catch (const LauncherError&) {
            continue;
        }
        const auto inside = inside_path(path);
        if (inside.empty() || is_launcher_entry(inside)) {
            continue;
        }
        if (const auto failure = dir.remove_file(inside)) {
            const bool beside_the_point =
                failure.reason == platform::BeneathError::Reason::symlink ||
                failure.code == std::errc::not_a_directory ||
                failure.code == std::errc::is_a_directory;
            if (!beside_the_point) {
                throw LauncherError::io(install_dir, failure.code);
            }
            continue;
        }
        prune_emptied(dir, inside.parent_path());
    }
    for (const std::string_view own : {install_state_file_name, install_lock_file_name}) {
        if (const auto failure = dir.remove_file(own)) {
            throw LauncherError::io(install_dir, failure.code);
        }
    }
    return nullptr;
}

struct Command {
    std::string_view name;
    CommandKind kind;
    std::function<Json(AppState&, Host&, std::string_view)> run;
};

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"get_state", CommandKind::Sync,
         [](AppState& s, Host&, std::string_view) { return get_state(s); }},
        {"save_settings", CommandKind::Sync,
         [](AppState& s, Host&, std::string_view a) { return save_settings(s, a); }},
        {"check_update", CommandKind::Async,
         [](AppState& s, Host& h, std::string_view) { return to_json(check_update(s, h)); }},
        {"apply_update", CommandKind::Async,
         [](AppState& s, Host& h, std::string_view) {
             apply_update(s, h);
             return Json(nullptr);
         }},
        {"cancel_update", CommandKind::Sync,
         [](AppState& s, Host&, std::string_view) { return cancel_update(s); }},
        {"check_launcher_update", CommandKind::Async,
         [](AppState& s, Host& h, std::string_view) { return check_launcher_update(s, h); }},
        {"apply_launcher_update", CommandKind::Async,
         [](AppState& s, Host& h, std::string_view) {
             apply_launcher_update(s, h);
             return Json(nullptr);
         }},
        {"launch_game", CommandKind::Sync,
         [](AppState& s, Host& h, std::string_view) { return launch_game(s, h); }},
        {"open_folder", CommandKind::Sync,
         [](AppState&, Host& h, std::string_view a) { return open_folder(h.desktop(), a); }},
        {"repair_install", CommandKind::Sync,
         [](AppState& s, Host&, std::string_view) { return repair_install(s); }},
    };
    return table;
}

const Command* find_command(std::string_view name) {
    for (const auto& command : commands()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

} // namespace

std::optional<CommandKind> command_kind(std::string_view name) {
    const Command* command = find_command(name);
    return command != nullptr ? std::optional(command->kind) : std::nullopt;
}

CommandOutcome dispatch(AppState& state, Host& host, std::string_view name,
                        std::string_view args_json) {
    const Command* command = find_command(name);
    if (command == nullptr) {
        return {false, "command " + std::string(name) + " not found"};
    }
    return run_command_body([&] { return command->run(state, host, args_json); });
}

CommandOutcome run_command_body(const std::function<nlohmann::ordered_json()>& body) {
    try {
        return {true, body()};
    } catch (const ArgumentError& e) {
        return {false, e.text};
    } catch (const LauncherError& e) {
        return {false, e.to_json()};
    } catch (const std::exception& e) {
        // Not expected: every failure of a command body is a LauncherError.
        return {false, LauncherError::message(e.what()).to_json()};
    }
}

nlohmann::ordered_json build_state_view(const AppState& state) {
    const Settings settings = state.settings();
    const auto install_dir = install_dir_for(state.data_dir(), settings);
    const InstallState installed = load_install_state(install_dir);
    Json view;
    view["settings"] = settings_to_json(settings);
    view["server_url"] = effective_origin(settings);
    view["default_server_url"] = std::string(build::default_origin);
    view["install_dir"] = display_text(install_dir);
    view["config_dir"] = display_text(game_config_dir(state.data_dir(), settings.profile));
    view["installed_version"] = installed.version;
    view["entry_point"] = installed.entry_point;
    view["launcher_version"] = std::string(build::version);
    view["signing_key"] = std::string(build::trusted_key);
    return view;
}

} // namespace brimvale
