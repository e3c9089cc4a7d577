/*
 * Builds the browser shell's page API as a script and adds a script tag that loads it to a served
 * page. The script reads the launcher's token from the address fragment, sends each command as a
 * POST request with that token in a header, and reads events from a long-lived response stream
 * that it reconnects whenever it ends. Events are handed to the page's listeners in batches of
 * name and payload pairs, and the finished API is frozen onto `window.brimvale`.
 * with_browser_api() places the tag in the document's head so the API exists before any of the
 * page's own scripts run.
 */
#include "shell/browser/page_api.hpp"

namespace brimvale::shell {

// The returned view refers to a string literal, which has static storage, so callers may keep it
// for as long as they like.
std::string_view browser_api_script() {
    // Inside the script, `listen` keeps one Set of entry objects per event name, so registering
    // the same handler twice gives two separate entries, each with its own remover. `deliver` runs
    // over a copy of each set, so a handler that removes itself or another while a batch is
    // running does not disturb that batch. The event stream is split at blank lines, and the
    // `data:` lines of each block are joined with a newline before being parsed; for example,
    // `data: [["a","1"]]` followed by an empty line delivers one event "a" with payload 1.
    // `invoke` sends `{}` when there are no arguments and when JSON.stringify returns undefined.
    // The command name is URL-encoded into the path. Because `defineProperty` is given only a
    // value, `window.brimvale` can be neither reassigned nor redefined.
    return R"js((() => {
    "use strict";
    // The token arrives in the fragment of the address the launcher opened. It leaves the address
    // bar at once, and stays in this tab's session storage so that a reload keeps working.
    const stored = "brimvale-token";
    const fromAddress = location.hash.length > 1 ? location.hash.slice(1) : "";
    if (fromAddress) {
        sessionStorage.setItem(stored, fromAddress);
        history.replaceState(null, "", location.pathname + location.search);
    }
    const token = sessionStorage.getItem(stored) || "";
    const listeners = new Map();

    // Answers are JSON text: the result with status 200, the error value (an object, or the
    // plain string it stands for) with 422. Anything else is the transport's failure, as text.
    const call = async (path, body) => {
        let response;
        try {
            response = await fetch(path, {
                method: "POST",
                headers: { "X-Brimvale-Token": token, "Content-Type": "application/json" },
                body,
                cache: "no-store",
            });
        } catch (failure) {
            throw "the launcher cannot be reached: " + String(failure);
        }
        const text = await response.text();
        if (response.status === 200) {
            return JSON.parse(text);
        }
        if (response.status === 422) {
            let value;
            try {
                value = JSON.parse(text);
            } catch (_) {
                value = text;
            }
            throw value;
        }
        throw `the launcher refused the call (HTTP ${response.status})`;
    };

    const api = {
        invoke(command, args) {
            let text;
            try {
                text = JSON.stringify(args === undefined || args === null ? {} : args);
            } catch (failure) {
                return Promise.reject(String(failure));
            }
            return call(`/api/command/${encodeURIComponent(String(command))}`,
                        text === undefined ? "{}" : text);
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
            return call("/api/pick-folder", JSON.stringify({ defaultPath }));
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

    // The event stream is read with fetch rather than EventSource, which cannot send the token's
    // header. While the page is open the stream stays connected: the launcher ends once no page
    // has listened for a while.
    const readEvents = async () => {
        const response = await fetch("/api/events", {
            headers: { "X-Brimvale-Token": token },
            cache: "no-store",
        });
        if (!response.ok || !response.body) {
            return;
        }
        const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = "";
        for (;;) {
            const { value, done } = await reader.read();
            if (done) {
                return;
            }
            buffer += value;
            let end;
            while ((end = buffer.indexOf("\n\n")) >= 0) {
                const block = buffer.slice(0, end);
                buffer = buffer.slice(end + 2);
                const data = block.split("\n").filter((line) => line.startsWith("data:"))
                    .map((line) => line.slice(5).replace(/^ /, "")).join("\n");
                if (data) {
                    deliver(JSON.parse(data));
                }
            }
        }
    };
    const followEvents = async () => {
        for (;;) {
            try {
                await readEvents();
            } catch (failure) {
                console.error(failure);
            }
            await new Promise((wake) => setTimeout(wake, 1000));
        }
    };
    followEvents();

    Object.defineProperty(window, "brimvale", { value: Object.freeze(api), enumerable: true });
})();
)js";
}

// Only the exact lowercase text `<head>` is found, and only its first occurrence. A head tag with
// attributes, such as `<head lang="en">`, or one written in capitals is not matched, so in those
// documents the tag goes at offset 0.
std::string with_browser_api(std::string document) {
    // A classic script tag with no `type="module"` and no `defer`, so the browser runs it in
    // document order, before any module script the page loads later.
    const std::string tag = "<script src=\"" + std::string(browser_api_path) + "\"></script>";
    // Right after the head's opening tag, before the page's own scripts; a document without one
    // gets the script first.
    const auto head = document.find("<head>");
    // For example, in `<html><head><title>` the head tag starts at offset 6, so `at` is 6 + 6 = 12
    // and the script tag lands just before `<title>`.
    const auto at = head == std::string::npos ? 0 : head + std::string_view("<head>").size();
    document.insert(at, tag);
    return document;
}

} // namespace brimvale::shell
