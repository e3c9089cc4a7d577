/*
 * Encodes what crosses between the page and the native side: command messages are split at their
 * first line break, replies and picker answers become compact JSON text, and the picker's starting
 * folder is found by walking up from the requested path.
 */
#include "shell/bridge.hpp"

#include <system_error>

#include "core/model/text.hpp"
#include "core/platform/text.hpp"

namespace brimvale::shell {

std::optional<Invocation> parse_invocation(std::string_view message) {
    // Only the first newline splits, so args keep any later ones; "ping\n" gives empty args. Both
    // views point into `message`.
    const auto newline = message.find('\n');
    if (newline == std::string_view::npos) {
        return std::nullopt;
    }
    return Invocation{message.substr(0, newline), message.substr(newline + 1)};
}

std::string json_text(const nlohmann::ordered_json& value) {
    // An indent of -1 gives single-line output; the replace handler substitutes invalid UTF-8
    // instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

BridgeReply encode_reply(const CommandOutcome& outcome) {
    return {outcome.ok, json_text(outcome.value)};
}

std::optional<std::filesystem::path> picker_start_dir(std::string_view request_json) {
    // Parsed without exceptions: malformed text yields a discarded value, which is not an object
    // and gives nothing.
    const auto request = nlohmann::json::parse(request_json, nullptr, false);
    if (!request.is_object()) {
        return std::nullopt;
    }
    const auto it = request.find("defaultPath");
    if (it == request.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    // The install directory the page offers may not exist yet; start at its nearest ancestor.
    std::filesystem::path dir = platform::path_from_utf8(it->get_ref<const std::string&>());
    if (dir.is_relative()) {
        return std::nullopt;
    }
    for (;;) {
        std::error_code ec;
        if (std::filesystem::is_directory(dir, ec)) {
            return dir;
        }
        // A root has no relative path, so the walk ends there: /a/b, then /a, then /, then
        // nothing.
        if (!dir.has_relative_path()) {
            return std::nullopt;
        }
        dir = dir.parent_path();
    }
}

std::string picker_reply(const std::optional<std::filesystem::path>& chosen) {
    return chosen ? json_text(display_text(*chosen)) : "null";
}

} // namespace brimvale::shell
