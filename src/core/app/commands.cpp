/*
 * Maps each command name the page can call to a kind and a body, and runs a command by name,
 * turning every failure into the error value the page receives. dispatch finds the row in a table
 * built once on first use and hands the state, the host and the raw argument JSON text to the
 * row's lambda. The argument readers parse that text themselves and throw ArgumentError as the
 * call's arguments are evaluated, so a bad argument stops the command before its operation starts.
 * command_kind uses the same lookup, so every name dispatch accepts has a kind.
 */
#include "core/app/commands.hpp"

#include <functional>
#include <vector>

#include "core/app/operations.hpp"
#include "core/app/state_view.hpp"
#include "core/model/error.hpp"
#include "core/model/json_read.hpp"
#include "core/platform/text.hpp"

namespace brimvale {

namespace {

using Json = nlohmann::ordered_json;

// An argument that cannot be read: reported to the page as a plain string before the body runs.
struct ArgumentError {
    // The whole message, naming command and argument; the page receives it as a plain string, not
    // as a {"kind", "message"} object.
    std::string text;
};

// For command open_folder, name path and detail "invalid type: expected a string", the text is
// "invalid args `path` for command `open_folder`: invalid type: expected a string".
ArgumentError argument_error(std::string_view command, std::string_view name,
                             const std::string& detail) {
    return {"invalid args `" + std::string(name) + "` for command `" + std::string(command) +
            "`: " + detail};
}

// Reads one named argument from the argument object's JSON text.
json_read::Json argument(std::string_view command, std::string_view name,
                         std::string_view args_json) {
    json_read::Json args;
    // The whole object is parsed again for each argument read; a parse failure is reported against
    // the argument being read.
    try {
        args = json_read::parse(args_json);
    } catch (const json_read::Error& e) {
        throw argument_error(command, name, e.what());
    }
    if (!args.is_object()) {
        throw argument_error(command, name, "the arguments must be a JSON object");
    }
    const auto it = args.find(name);
    if (it == args.end()) {
        throw argument_error(command, name,
                             "command " + std::string(command) + " missing required key " +
                                 std::string(name));
    }
    // Only presence is checked here; each caller checks the value's type.
    return *it;
}

Settings new_settings(std::string_view args_json) {
    try {
        // ArgumentError is not a json_read::Error, so one thrown by argument passes this catch
        // unchanged; only failures of settings_from_json are wrapped here.
        return settings_from_json(argument("save_settings", "newSettings", args_json));
    } catch (const json_read::Error& e) {
        throw argument_error("save_settings", "newSettings", e.what());
    }
}

std::filesystem::path folder_path(std::string_view args_json) {
    const auto value = argument("open_folder", "path", args_json);
    if (!value.is_string()) {
        throw argument_error("open_folder", "path", "invalid type: expected a string");
    }
    return value.get<std::string>();
}

// check_update's optional `deep`: hash every installed file for this check.
CheckOptions check_options(std::string_view args_json) {
    // Parsed here rather than through argument, because a missing `deep` is allowed while argument
    // treats any missing key as an error.
    json_read::Json args;
    try {
        args = json_read::parse(args_json);
    } catch (const json_read::Error& e) {
        throw argument_error("check_update", "deep", e.what());
    }
    if (!args.is_object()) {
        throw argument_error("check_update", "deep", "the arguments must be a JSON object");
    }
    const auto it = args.find("deep");
    if (it == args.end()) {
        // No `deep` key gives the default CheckOptions.
        return {};
    }
    // A present but non-boolean value, null included, is refused rather than taken as absent.
    if (!it->is_boolean()) {
        throw argument_error("check_update", "deep", "invalid type: expected a boolean");
    }
    return CheckOptions{.deep_verify = it->get<bool>()};
}

std::filesystem::path move_target(std::string_view args_json) {
    const auto value = argument("move_install", "to", args_json);
    if (!value.is_string()) {
        throw argument_error("move_install", "to", "invalid type: expected a string");
    }
    // The UTF-8 text becomes a path through platform::path_from_utf8.
    return platform::path_from_utf8(value.get<std::string>());
}

struct Command {
    std::string_view name;
    CommandKind kind;
    // Takes the raw argument text and returns the JSON result; failures leave as exceptions for
    // dispatch to catch.
    std::function<Json(AppState&, Host&, std::string_view)> run;
};

const std::vector<Command>& commands() {
    // A function-local static, so the table is built once, on the first lookup.
    static const std::vector<Command> table = {
        {"get_state", CommandKind::Sync,
         [](AppState& s, Host&, std::string_view) { return to_json(build_state_view(s)); }},
        {"save_settings", CommandKind::Sync,
         [](AppState& s, Host&, std::string_view a) {
             return to_json(save_settings(s, new_settings(a)));
         }},
        {"check_update", CommandKind::Async,
         [](AppState& s, Host& h, std::string_view a) {
             return to_json(check_update(s, h, check_options(a)));
         }},
        {"apply_update", CommandKind::Async,
         [](AppState& s, Host& h, std::string_view) {
             // The kept files that apply_update returns are dropped; the page receives null.
             apply_update(s, h);
             return Json(nullptr);
         }},
        {"cancel_update", CommandKind::Sync,
         [](AppState& s, Host&, std::string_view) {
             cancel_update(s);
             return Json(nullptr);
         }},
        {"check_launcher_update", CommandKind::Async,
         [](AppState& s, Host& h, std::string_view) {
             return to_json(check_launcher_update(s, h));
         }},
        {"apply_launcher_update", CommandKind::Async,
         [](AppState& s, Host& h, std::string_view) {
             apply_launcher_update(s, h);
             return Json(nullptr);
         }},
        {"launch_game", CommandKind::Sync,
         [](AppState& s, Host& h, std::string_view) { return to_json(launch_game(s, h)); }},
        {"open_folder", CommandKind::Sync,
         [](AppState&, Host& h, std::string_view a) {
             // Uses only the host's desktop; AppState is not touched.
             open_folder(h.desktop(), folder_path(a));
             return Json(nullptr);
         }},
        {"repair_install", CommandKind::Sync,
         [](AppState& s, Host&, std::string_view) {
             repair_install(s);
             return Json(nullptr);
         }},
        {"verify_install", CommandKind::Async,
         [](AppState& s, Host& h, std::string_view) { return to_json(verify_install(s, h)); }},
        {"move_install", CommandKind::Async,
         [](AppState& s, Host& h, std::string_view a) {
             return to_json(move_install(s, h, move_target(a)));
         }},
        // The window asks the page before it closes; the page answers with this once nothing
        // runs any more, and the front end ends as it does after a game start.
        {"quit_launcher", CommandKind::Sync,
         [](AppState&, Host& h, std::string_view) {
             // Only asks for the exit; the command still returns null to the page before the
             // process ends.
             h.request_exit(0);
             return Json(nullptr);
         }},
    };
    return table;
}

const Command* find_command(std::string_view name) {
    // A linear scan returning the first match, so a repeated name would leave its later row
    // unreachable.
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
        // An unknown name gives a plain string, the same shape as an argument failure.
        return {false, "command " + std::string(name) + " not found"};
    }
    // The catches run in order: argument errors, then launcher errors, then any other
    // std::exception.
    try {
        return {true, command->run(state, host, args_json)};
    } catch (const ArgumentError& e) {
        return {false, e.text};
    } catch (const LauncherError& e) {
        return {false, e.to_json()};
    } catch (const std::exception& e) {
        // Not expected: every failure of a command body is a LauncherError.
        return {false, LauncherError::message(e.what()).to_json()};
    }
}

} // namespace brimvale
