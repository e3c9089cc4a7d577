#include "bridge.hpp"

#include <system_error>

#include "core/text.hpp"

namespace brimvale::shell {

std::optional<Invocation> parse_invocation(std::string_view message) {
    const auto newline = message.find('\n');
    if (newline == std::string_view::npos) {
        return std::nullopt;
    }
    return Invocation{message.substr(0, newline), message.substr(newline + 1)};
}

std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

BridgeReply encode_reply(const CommandOutcome& outcome) {
    return {outcome.ok, json_text(outcome.value)};
}

std::optional<std::filesystem::path> picker_start_dir(std::string_view request_json) {
    const auto request = nlohmann::json::parse(request_json, nullptr, false);
    if (!request.is_object()) {
        return std::nullopt;
    }
    const auto it = request.find("defaultPath");
    if (it == request.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    // The install directory the page offers may not exist yet; start at its nearest ancestor.
    std::filesystem::path dir = it->get<std::string>();
    if (dir.is_relative()) {
        return std::nullopt;
    }
    for (;;) {
        std::error_code ec;
        if (std::filesystem::is_directory(dir, ec)) {
            return dir;
        }
        if (!dir.has_relative_path()) {
            return std::nullopt;
        }
        dir = dir.parent_path();
    }
}

std::string picker_reply(const std::optional<std::filesystem::path>& chosen) {
    return chosen ? json_text(display_text(*chosen)) : "null";
}

std::string_view page_api_script() {
    return R"js((() => {
    "use strict";
    const channels = window.webkit.messageHandlers;
    const listeners = new Map();

    // A rejection carries text only, so the launcher sends the error value as JSON text; the page
    // receives the {kind, message} object or the plain string it stands for.
    const errorValue = (failure) => {
        const text = typeof failure === "string" ? failure
            : failure && typeof failure.message === "string" ? failure.message
            : String(failure);
        try {
            return JSON.parse(text);
        } catch (_) {
            return text;
        }
    };
    const call = (channel, text) => channels[channel].postMessage(text).then(
        (reply) => JSON.parse(reply),
        (failure) => { throw errorValue(failure); });

    const api = {
        invoke(command, args) {
            let text;
            try {
                text = JSON.stringify(args === undefined || args === null ? {} : args);
            } catch (failure) {
                return Promise.reject(String(failure));
            }
            return call("brimvale_invoke", `${String(command)}\n${text === undefined ? "{}" : text}`);
        },
        listen(event, handler) {
            const name = String(event);
            let entries = listeners.get(name);
            if (!entries) {
                entries = new Set();
                listeners.set(name, entries);
            }
            const entry = { handler };
            entries.add(entry);
            return Promise.resolve(() => { entries.delete(entry); });
        },
        pickFolder(options) {
            const defaultPath = options && typeof options.defaultPath === "string"
                ? options.defaultPath : "";
            return call("brimvale_pick_folder", JSON.stringify({ defaultPath }));
        },
    };

    // Events arrive in batches of [name, payload JSON text], in the order they were sent.
    const deliver = (batch) => {
        for (const [name, text] of batch) {
            const entries = listeners.get(name);
            if (!entries || entries.size === 0) {
                continue;
            }
            let payload;
            try {
                payload = JSON.parse(text);
            } catch (_) {
                payload = text;
            }
            for (const entry of [...entries]) {
                try {
                    entry.handler({ event: name, payload });
                } catch (failure) {
                    console.error(failure);
                }
            }
        }
    };

    Object.defineProperty(window, "brimvale", { value: Object.freeze(api), enumerable: true });
    Object.defineProperty(window, "__brimvaleDeliver", { value: deliver });
})();
)js";
}

} // namespace brimvale::shell
