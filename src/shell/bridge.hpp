#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app/commands.hpp"

// What travels between the page's script and the native side, whatever web view carries it.
// Values cross as JSON text: the page API script of the web view's backend turns it back into
// values, so nothing is marshalled object by object. A command call is "COMMAND\nARGS_JSON"; a
// folder picker request is {"defaultPath": TEXT}.
namespace brimvale::shell {

/// A command call of the page: its name and the unchanged JSON text of its argument object.
struct Invocation {
    std::string_view command;
    std::string_view args_json;
};

/// Splits a message of the invoke channel; nothing when it has no line break.
std::optional<Invocation> parse_invocation(std::string_view message);

/// The answer to a call: JSON text that resolves the page's promise, or, when `ok` is false,
/// JSON text of the error value that rejects it.
struct BridgeReply {
    bool ok = false;
    std::string json;
};

BridgeReply encode_reply(const CommandOutcome& outcome);

/// Compact JSON text; bytes that are not UTF-8 become U+FFFD.
std::string json_text(const nlohmann::ordered_json& value);

/// The directory the folder picker starts in, from the request's JSON text: the nearest
/// existing directory at or above `defaultPath`, or nothing.
std::optional<std::filesystem::path> picker_start_dir(std::string_view request_json);

/// The folder picker's answer: the chosen path as a JSON string, or null when cancelled.
std::string picker_reply(const std::optional<std::filesystem::path>& chosen);

} // namespace brimvale::shell
