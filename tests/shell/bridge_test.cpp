/*
 * Tests both sides of the page bridge. parse_invocation splits a posted message at its first line
 * break into a command name and raw argument text. encode_reply turns a success flag and a JSON
 * value into reply text. picker_start_dir and picker_reply handle the folder picker's request and
 * answer. The PageApiScript fixture runs the page API script under Node.js with a fake WebKit
 * message handler object, replays replies made by encode_reply and event batches made by
 * EventQueue::delivery_script, and checks what the page receives and what it posts back.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/error.hpp"
#include "shell/bridge.hpp"
#include "shell/close_request.hpp"
#include "shell/event_queue.hpp"
#include "shell/webkitgtk/page_api.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(Bridge, SplitsACallIntoItsNameAndUnchangedArgumentText) {
    struct Case {
        std::string message;
        std::string command;
        std::string args;
    };
    // The argument text is compared byte for byte, so line breaks and escapes inside it must
    // survive untouched; an empty command name or empty argument text still counts as a parsed
    // call.
    const Case cases[] = {
        {"get_state\n{}", "get_state", "{}"},
        {"save_settings\n{\"newSettings\": {\"profile\": \"a\\nb\"}}", "save_settings",
         "{\"newSettings\": {\"profile\": \"a\\nb\"}}"},
        // Only the first line break separates; the argument text keeps the rest as it is.
        {"open_folder\n{\n  \"path\": \"/x\"\n}\n", "open_folder", "{\n  \"path\": \"/x\"\n}\n"},
        {"\n{}", "", "{}"},
        {"cancel_update\n", "cancel_update", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto call = parse_invocation(c.message);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->command, c.command);
        EXPECT_EQ(call->args_json, c.args);
    }
    // A message with no line break yields no call, whether it has text or is empty.
    EXPECT_FALSE(parse_invocation("get_state"));
    EXPECT_FALSE(parse_invocation(""));
}

TEST(Bridge, EncodesResultsAndErrorValuesAsCompactJson) {
    // A null result encodes as the JSON literal null with ok set, not as empty text.
    EXPECT_EQ(encode_reply({true, nullptr}).json, "null");
    EXPECT_TRUE(encode_reply({true, nullptr}).ok);

    // An error reply carries the LauncherError's own JSON object with ok false, so the page
    // rejects instead of resolving.
    const auto error =
        encode_reply({false, LauncherError::io("/games/brimvale", "denied").to_json()});
    EXPECT_FALSE(error.ok);
    EXPECT_EQ(error.json, R"({"kind":"io","message":"io error at /games/brimvale: denied"})");

    // A plain-text error is encoded as a JSON string with its backticks kept.
    const auto argument = encode_reply({false, "invalid args `path` for command `open_folder`: x"});
    EXPECT_EQ(argument.json, R"("invalid args `path` for command `open_folder`: x")");

    // Text that is not UTF-8 (a path on a strange disk) cannot stop the reply.
    ordered_json view;
    // Both bytes are invalid UTF-8; the expected reply shows each one replaced by the same
    // three-byte sequence rather than the whole value failing to encode.
    view["install_dir"] = std::string("/games/\xff\xfe");
    EXPECT_EQ(encode_reply({true, view}).json,
              "{\"install_dir\":\"/games/\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(Bridge, StartsTheFolderPickerAtTheNearestExistingDirectory) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "games");
    const auto request = [](const std::filesystem::path& path) {
        return json{{"defaultPath", path.string()}}.dump();
    };
    // An existing directory is returned as it is; for a missing path the search climbs to the
    // nearest existing ancestor directory, so dir/games/brimvale/stable gives dir/games.
    EXPECT_EQ(picker_start_dir(request(dir / "games")), dir / "games");
    EXPECT_EQ(picker_start_dir(request(dir / "games" / "brimvale" / "stable")), dir / "games");
    // A regular file counts as not a directory: dir/file/below climbs past dir/file to dir itself.
    test::write_file(dir / "file", "x");
    EXPECT_EQ(picker_start_dir(request(dir / "file" / "below")), dir.path());
    // An empty, relative or non-string defaultPath, a missing key, a non-object and unparsable or
    // empty text all give no start directory.
    for (const char* text : {R"({"defaultPath": ""})", R"({"defaultPath": "relative/dir"})",
                             R"({"defaultPath": 5})", R"({})", "[]", "not json", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(picker_start_dir(text), std::nullopt);
    }
    // A cancelled pick replies with JSON null; a chosen path becomes a JSON string with its inner
    // quotes escaped.
    EXPECT_EQ(picker_reply(std::nullopt), "null");
    EXPECT_EQ(picker_reply(std::filesystem::path("/games/\"new\"")), R"("/games/\"new\"")");
}

// Runs the page API script in Node.js with a stand-in for WebKit's message handlers, so the
// script's parsing is checked against the texts the native side really sends.
class PageApiScript : public ::testing::Test {
protected:
    // BRIMVALE_NODE is a string macro used as the Node.js command; when it is empty, every test of
    // this fixture is skipped.
    void SetUp() override {
        if (std::string(BRIMVALE_NODE).empty()) {
            GTEST_SKIP() << "Node.js is not installed";
        }
    }

    // Writes page.js as a prelude, the page API script and the given body wrapped in an async
    // function, runs it and returns the JSON object it prints. The prelude makes window the global
    // object, records every postMessage as a [channel, text] pair in posted, answers through the
    // replaceable respond function (a resolved "null" by default) and collects console.error
    // output in logged.
    json run(const std::string& body) {
        const auto script = dir_ / "page.js";
        test::write_file(script, R"js(
globalThis.window = globalThis;
const posted = [];
let respond = () => Promise.resolve("null");
window.webkit = { messageHandlers: new Proxy({}, { get: (_, channel) => ({
    postMessage: (text) => { posted.push([channel, text]); return respond(channel, text); },
}) }) };
const logged = [];
console.error = (...args) => logged.push(String(args[0]));
)js" + std::string(page_api_script()) +
                                     "\n(async () => {\nconst out = {};\n" + body +
                                     "\nout.posted = posted;\nout.logged = logged;\n"
                                     "process.stdout.write(JSON.stringify(out));\n})()"
                                     ".catch((e) => process.stdout.write(JSON.stringify("
                                     "{ crash: String(e && e.stack || e) })));\n");
        // stderr is merged into the pipe so Node.js error text shows up in the failure output.
        const std::string command = std::string(BRIMVALE_NODE) + " " + script.string() + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        // Reads until fread returns 0, which is the end of the script's output.
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, got);
        }
        // A non-zero exit status fails the test and prints everything the script wrote.
        EXPECT_EQ(::pclose(pipe), 0) << output;
        // Parsing is done without exceptions, so unreadable output becomes a discarded value that
        // fails the is_object check instead of throwing.
        auto result = json::parse(output, nullptr, false);
        EXPECT_TRUE(result.is_object()) << output;
        // Rejections in the body are caught and printed under a crash key, so they fail here
        // instead of passing unnoticed.
        EXPECT_FALSE(result.contains("crash")) << output;
        return result;
    }

    // Holds page.js for the run calls and lasts as long as the fixture.
    test::TempDir dir_;
};

TEST_F(PageApiScript, ResolvesResultsAndRejectsWithTheErrorValueItself) {
    // The view mixes an array, an empty string and the largest 64-bit unsigned value to show that
    // the text passes through unchanged.
    ordered_json view;
    view["settings"] = {{"channel", "stable"}, {"extra_args", json::array({"--windowed"})}};
    view["installed_version"] = "";
    view["size"] = 18446744073709551615ull;
    const BridgeReply replies[] = {
        encode_reply({true, view}),
        encode_reply({true, nullptr}),
        encode_reply({false, LauncherError::message("an update is already running").to_json()}),
        encode_reply({false, "command nope not found"}),
        encode_reply({false, "invalid args `path` for command `open_folder`: {\"x\"}"}),
    };
    // Each reply is handed to the script as an {ok, json} record, which the script replays through
    // respond.
    json cases = json::array();
    for (const auto& reply : replies) {
        cases.push_back({{"ok", reply.ok}, {"json", reply.json}});
    }
    // WebKit wraps a rejection's text in an Error; a bare string is accepted as well.
    const json out = run("const replies = " + cases.dump() + R"js(;
out.results = [];
for (const wrap of [true, false]) {
    for (const reply of replies) {
        respond = () => reply.ok ? Promise.resolve(reply.json)
            : Promise.reject(wrap ? new Error(reply.json) : reply.json);
        try {
            out.results.push({ ok: true, text: JSON.stringify(await window.brimvale.invoke("c")) });
        } catch (error) {
            out.results.push({ ok: false, type: typeof error, text: JSON.stringify(error) });
        }
    }
}
)js");
    // Every reply is played twice, first with rejections wrapped in an Error and then as bare
    // strings, so results has 2 × 5 = 10 entries and entry i belongs to reply i mod 5.
    ASSERT_EQ(out["results"].size(), 2 * std::size(replies));
    for (std::size_t i = 0; i < out["results"].size(); ++i) {
        const auto& reply = replies[i % std::size(replies)];
        const auto& result = out["results"][i];
        SCOPED_TRACE(reply.json);
        EXPECT_EQ(result["ok"], reply.ok);
        // The page sees exactly the value the launcher sent: same text, same key order. (Large
        // integers are doubles in a page, so the maximum unsigned value is compared parsed.)
        if (i % std::size(replies) == 0) {
            EXPECT_EQ(json::parse(result["text"].get<std::string>())["settings"], view["settings"]);
        } else {
            EXPECT_EQ(result["text"], reply.json);
        }
    }
    // Entries 3 and 2 come from the wrapped pass. The page rejects with the parsed value rather
    // than the Error, so the plain-string error arrives as a string and the LauncherError as an
    // object.
    EXPECT_EQ(out["results"][3]["type"], "string");
    EXPECT_EQ(out["results"][2]["type"], "object");
}

TEST_F(PageApiScript, SendsTheArgumentObjectAsJsonTextTheDispatcherReadsUnchanged) {
    const json out = run(R"js(
await window.brimvale.invoke("get_state");
await window.brimvale.invoke("save_settings", { newSettings: { profile: "ä\n\"x\"", extra_args: ["--a=1"], server_url: null } });
await window.brimvale.invoke("open_folder", { path: "/games/brimvale" });
respond = () => Promise.resolve("\"/chosen/dir\"");
out.chosen = await window.brimvale.pickFolder({ defaultPath: "/games" });
respond = () => Promise.resolve("null");
out.cancelled = await window.brimvale.pickFolder();
try {
    const cyclic = {};
    cyclic.self = cyclic;
    await window.brimvale.invoke("save_settings", cyclic);
} catch (error) {
    out.unserialisable = typeof error;
}
)js");
    // Six sends were attempted but only five posted: three invokes and two pickFolder calls. The
    // invoke with the cyclic object posts nothing, because serialising it fails first.
    const auto& posted = out["posted"];
    ASSERT_EQ(posted.size(), 5u);
    const json expected_args[] = {
        json::object(),
        {{"newSettings",
          {{"profile", "ä\n\"x\""}, {"extra_args", {"--a=1"}}, {"server_url", nullptr}}}},
        {{"path", "/games/brimvale"}},
    };
    const char* names[] = {"get_state", "save_settings", "open_folder"};
    // Each invoke message goes back through parse_invocation, the parser the native side uses, so
    // the page's message format and the native reading of it are checked against each other.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(posted[i][0], invoke_channel);
        const std::string message = posted[i][1];
        const auto call = parse_invocation(message);
        ASSERT_TRUE(call);
        EXPECT_EQ(call->command, names[i]);
        EXPECT_EQ(json::parse(call->args_json), expected_args[i]);
    }
    EXPECT_EQ(posted[3][0], pick_folder_channel);
    EXPECT_EQ(json::parse(posted[3][1].get<std::string>()), json({{"defaultPath", "/games"}}));
    // pickFolder without options still posts an object, with an empty defaultPath.
    EXPECT_EQ(json::parse(posted[4][1].get<std::string>()), json({{"defaultPath", ""}}));
    EXPECT_EQ(out["chosen"], "/chosen/dir");
    EXPECT_EQ(out["cancelled"], nullptr);
    // Failing to serialise the arguments rejects with a string, not an Error object.
    EXPECT_EQ(out["unserialisable"], "string");
}

TEST_F(PageApiScript, DeliversEveryEventOfABatchInOrderToItsListeners) {
    // The batch includes an event no one listens to and a progress payload that is not JSON; the
    // page is expected to pass that payload on as raw text.
    const std::vector<EventQueue::Event> batch = {
        {"brimvale://progress", R"({"phase":"download","percent":10.5})"},
        {"brimvale://log", R"("update failed: cancelled")"},
        {"brimvale://unheard", "{}"},
        {"brimvale://progress", R"({"phase":"done","percent":100.0})"},
        {"brimvale://progress", "{not json"},
    };
    // The first progress listener throws, and the last one is removed before delivery, so neither
    // of them may add to calls.
    const json out = run(R"js(
out.calls = [];
await window.brimvale.listen("brimvale://progress", () => { throw new Error("first listener fails"); });
await window.brimvale.listen("brimvale://progress", (event) => out.calls.push(["progress", event.payload]));
await window.brimvale.listen("brimvale://log", (event) => out.calls.push(["log", event.payload]));
const unlisten = await window.brimvale.listen("brimvale://progress", () => out.calls.push(["removed"]));
unlisten();
)js" + EventQueue::delivery_script(batch) +
                         R"js(
out.frozen = Object.isFrozen(window.brimvale)
    && !Object.getOwnPropertyDescriptor(window, "brimvale").writable;
)js");
    // The expected calls follow the batch order across channels; the unheard event and the removed
    // listener add nothing.
    const json expected = json::array({
        {"progress", {{"phase", "download"}, {"percent", 10.5}}},
        {"log", "update failed: cancelled"},
        {"progress", {{"phase", "done"}, {"percent", 100.0}}},
        {"progress", "{not json"},
    });
    EXPECT_EQ(out["calls"], expected);
    // The failing listener is reported and does not keep the others from their events.
    EXPECT_EQ(out["logged"].size(), 3u);
    // window.brimvale must be frozen and its window property non-writable, so page code cannot
    // replace the API.
    EXPECT_EQ(out["frozen"], true);
}

// The window learns from the close request's delivery whether the page took it up.
TEST_F(PageApiScript, ACloseRequestCountsTheListenersThatRan) {
    // close_request_script is evaluated three times as an expression: with no listener, with only
    // a throwing listener, and after a working listener is added.
    const json out = run("out.unheard = " + close_request_script() + R"js(
await window.brimvale.listen("brimvale://close-requested", () => { throw new Error("broken"); });
out.failed = )js" + close_request_script() +
                         R"js(
await window.brimvale.listen("brimvale://close-requested", (event) => { out.payload = event.payload; });
out.taken = )js" + close_request_script());
    // A listener that throws does not count as having taken the request; only the listener that
    // returns normally counts, which gives 1.
    EXPECT_EQ(out["unheard"], 0);
    EXPECT_EQ(out["failed"], 0);
    EXPECT_EQ(out["taken"], 1);
    // The close request carries a null payload.
    EXPECT_EQ(out["payload"], nullptr);
}

} // namespace
} // namespace brimvale::shell
