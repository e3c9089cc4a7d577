#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app/app_state.hpp"
#include "core/app/host.hpp"

namespace brimvale {

/// Synchronous commands run on the front end's main thread; asynchronous ones on worker threads.
enum class CommandKind { Sync, Async };

/// The outcome of one command: its JSON result, or the error value the page receives
/// (a {"kind", "message"} object, or a plain string for argument failures and unknown names).
struct CommandOutcome {
    bool ok = false;
    nlohmann::ordered_json value;
};

/// The kind of a command, or nothing for a name that is not a command.
std::optional<CommandKind> command_kind(std::string_view name);

/// Runs one command by name with the JSON text of its argument object. Never throws.
CommandOutcome dispatch(AppState& state, Host& host, std::string_view name,
                        std::string_view args_json);

/// Runs a command body with the dispatcher's error handling: a LauncherError becomes its error
/// value. For front ends that call a core operation with options the page does not send.
CommandOutcome run_command_body(const std::function<nlohmann::ordered_json()>& body);

/// What get_state and save_settings return to the page.
nlohmann::ordered_json build_state_view(const AppState& state);

} // namespace brimvale
