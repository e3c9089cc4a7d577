#pragma once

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

/// Runs one command by name with the JSON text of its argument object, as the page calls it:
/// reads the arguments, runs the operation of operations.hpp and writes its record as JSON.
/// Never throws.
CommandOutcome dispatch(AppState& state, Host& host, std::string_view name,
                        std::string_view args_json);

} // namespace brimvale
