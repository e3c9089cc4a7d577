/*
 * Returns the script injected at document start that builds the page-facing API over WebKit's
 * message handlers. invoke sends "command\nargs JSON" on the invoke channel and pickFolder sends
 * {defaultPath} on the picker channel. Both resolve with the parsed JSON reply or reject with the
 * parsed error value. listen keeps handlers in sets keyed by event name, and a non-enumerable
 * delivery function on window, called by scripts the window evaluates, runs them for each batch
 * entry.
 */
#include "shell/webkitgtk/page_api.hpp"

namespace brimvale::shell {

// The view points at a string literal that lasts for the whole program. In the script, args of
// undefined or null become {}, and args JSON cannot encode are rejected before anything is sent. A
// handler that throws is logged and not counted, so two listeners with one throwing give a count
// of 1.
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

    // Events arrive in batches of [name, payload JSON text], in the order they were sent. The
    // count of listeners that ran tells the window whether the page took up a close request.
    const deliver = (batch) => {
        let ran = 0;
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
                    ran += 1;
                } catch (failure) {
                    console.error(failure);
                }
            }
        }
        return ran;
    };

    Object.defineProperty(window, "brimvale", { value: Object.freeze(api), enumerable: true });
    Object.defineProperty(window, "__brimvaleDeliver", { value: deliver });
})();
)js";
}

} // namespace brimvale::shell
