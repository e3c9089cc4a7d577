/*
 * Runs the command-line launcher as a child process, one verb per test, and checks its exact
 * standard output, standard error and exit status. Each CliVerbs test gets a fresh temporary
 * directory as its data home, a CliProcess bound to it and a local release server. The server's
 * origin reaches the CLI only by running the config verb, so that must happen before any verb that
 * talks to the network. Tests publish manifests, run verbs such as update, status, verify, play
 * and repair, and then read the install folder, the settings file and the download cache directly.
 * Some tests use run_on_terminal, send signals to a started process, or source the bash completion
 * script.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>

#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "support/cli_process.hpp"
#include "support/eventually.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using nlohmann::json;
using test::CliProcess;
using test::CliRun;
using test::read_file;
using test::TempDir;

// Splits on '\n' and keeps only lines that end with one. A trailing fragment with no newline is
// dropped and an empty string gives no lines, so size() counts complete lines: "a\nb" gives {"a"},
// while "a\n\n" gives {"a", ""}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    // end is assigned inside the condition, and start then moves one past each newline found.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Whether `text` holds terminal control: an escape sequence or a carriage return (a terminal
// shows every line ending as one, so only text from a pipe can be asked about those).
bool has_escape(const std::string& text, bool from_pipe) {
    // Any ESC byte counts. '\r' counts only when from_pipe is set.
    return text.find('\x1b') != std::string::npos ||
           (from_pipe && text.find('\r') != std::string::npos);
}

// The verbs as people run them: each test has its own data home and a release server.
class CliVerbs : public ::testing::Test {
protected:
    // cli is built from dir.path(), and dir is declared before cli, so the temporary directory
    // exists before the process helper is built, because members are built in declaration order.
    CliVerbs() : cli(dir.path()) {}

    // The data folder the tests expect the CLI to use under the temporary directory. The settings
    // file, the cache and the default installs all lie beneath it.
    std::filesystem::path data() const { return dir / "xdg" / "Brimvale"; }
    // The default install folder of the stable channel, which status, repair and the play output
    // name.
    std::filesystem::path install() const { return data() / "client" / "stable"; }

    // Publishes release 1.0.0 (a game that records its arguments, and a data file) and points
    // the settings at the server.
    void publish_first_release() {
        test::ManifestBuilder(server, "1.0.0")
            .file("bin/game", std::string(game_script), true)
            .file("data/x", old_data)
            .entry_point("bin/game")
            .publish();
        // An ASSERT in a void helper only returns from the helper. The calling test goes on even
        // if saving the server URL failed.
        ASSERT_EQ(cli.run({"config", "server_url", server.origin()}).status, 0);
    }

    // The game writes each argument on a line of "args.txt" in its working directory.
    static constexpr std::string_view game_script =
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.tmp && mv args.tmp args.txt\n";
    // Both strings are 4003 bytes and share their first 4000, so the patch from old_data to
    // new_data is small. Release 1.0.0 totals about 4068 bytes with the short script, and 4068 /
    // 1024 rounds to the "4.0 KB" the tests expect.
    const std::string old_data = std::string(4000, 'a') + "old";
    const std::string new_data = std::string(4000, 'a') + "new";

    // Declared before cli, which takes its path in the constructor.
    TempDir dir;
    CliProcess cli;
    // Receives every manifest a test publishes; its origin is saved through the config verb.
    test::ReleaseServer server;
};

// Every verb in the list must appear in the overview help, answer its own --help with a usage
// line, and give the same text through "help <verb>". None of this may create the data folder.
TEST_F(CliVerbs, VersionAndHelpOfEveryVerb) {
    const CliRun version = cli.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(lines_of(version.out).at(0), "brimvale-cli 1.0.2");

    const CliRun help = cli.run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const auto verb :
         {"status", "update", "play", "verify", "move", "repair", "config", "help"}) {
        // The search text needs a newline, two spaces, the verb and a space, so the verb must
        // start an indented line of the overview rather than appear inside prose.
        EXPECT_NE(help.out.find("\n  " + std::string(verb) + " "), std::string::npos) << verb;
        const CliRun own = cli.run({verb, "--help"});
        EXPECT_EQ(own.status, 0) << verb;
        EXPECT_EQ(own.out.rfind("usage: brimvale-cli " + std::string(verb), 0), 0u) << own.out;
        // help <verb> and <verb> --help must print byte-identical text.
        EXPECT_EQ(cli.run({"help", verb}).out, own.out);
    }
    EXPECT_FALSE(std::filesystem::exists(data())) << "help starts nothing";
}

TEST_F(CliVerbs, WrongUsageIsOneErrorLineAndStatusTwo) {
    // Covers unknown options, stray operands, --arg values that look like options, unknown keys, a
    // non-boolean, a bad token in extra_args, and limits that are negative, fractional, suffixed,
    // empty or 2^64, one past the unsigned 64-bit maximum.
    const std::vector<std::vector<std::string>> cases = {
        {"status", "--bogus"},
        {"status", "extra"},
        {"play", "--arg"},
        {"play", "--arg", "-x"},
        {"play", "--arg=--Lang=en"},
        {"config", "no_such_key"},
        {"config", "auto_update", "1"},
        {"config", "extra_args", "--ok -bad"},
        {"config", "download_limit_kbps", "-1"},
        {"config", "download_limit_kbps", "1.5"},
        {"config", "download_limit_kbps", "2000kB"},
        {"config", "download_limit_kbps", ""},
        {"config", "download_limit_kbps", "18446744073709551616"},
        {"stauts"},
        {"xyzzy"},
        {"update", "--", "get_state"},
        {"help", "no_such_verb"},
        {"repair", "--yes=1"},
    };
    for (const auto& args : cases) {
        const CliRun run = cli.run(args);
        // The message names the first and last argument so the failing case can be told apart.
        EXPECT_EQ(run.status, 2) << args[0] << " " << args.back();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
        // Exactly one complete line: lines_of ignores a trailing fragment, so an error line
        // without its newline would also fail here.
        EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    }
}

// Misspelt verbs close to a known one get a suggestion, and others get a pointer to --help. "pl"
// gets no suggestion even though it starts "play". An ESC in the verb is echoed as '?'. A control
// character in any config value is refused with status 2.
TEST_F(CliVerbs, UnknownCommandsAndControlCharactersAreUsageErrors) {
    const std::string see_help = " (see brimvale-cli --help)\n";
    const std::string control = " contains a control character (see brimvale-cli config --help)\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"stauts"}, "error: unknown command stauts; did you mean status?\n"},
        {{"udpate", "--json"}, "error: unknown command udpate; did you mean update?\n"},
        {{"confg", "channel", "ptr"}, "error: unknown command confg; did you mean config?\n"},
        {{"hlep"}, "error: unknown command hlep; did you mean help?\n"},
        {{"xyzzy"}, "error: unknown command xyzzy" + see_help},
        {{"pl"}, "error: unknown command pl" + see_help},
        {{"\x1b[2Jstatus"}, "error: unknown command ?[2Jstatus" + see_help},
        {{"config", "profile", "two\nlines"}, "error: the value of profile" + control},
        {{"config", "channel", "ptr\x7f"}, "error: the value of channel" + control},
        {{"config", "server_url", "http://a\u0085.example"},
         "error: the value of server_url" + control},
        {{"config", "extra_args", "--windowed\t--lang=en"},
         "error: the value of extra_args" + control},
        {{"config", "download_limit_kbps", "20\r"},
         "error: the value of download_limit_kbps" + control},
    };
    for (const auto& [args, err] : cases) {
        const CliRun run = cli.run(args);
        EXPECT_EQ(run.status, 2) << args[0];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, err);
    }
    // No settings file at all shows that no case saved anything, not even a partial value.
    EXPECT_FALSE(std::filesystem::exists(settings_file(data()))) << "nothing saved";
}

// status --check-only exits 3 while an update waits and 0 once up to date, while plain status
// exits 0 with an update waiting.
TEST_F(CliVerbs, StatusUpdateAndTheirExitStatuses) {
    publish_first_release();
    const CliRun waiting = cli.run({"status", "--check-only"});
    EXPECT_EQ(waiting.status, 3) << waiting.err;
    // "2 files, 4.0 KB" is the script plus the 4003-byte data file, about 4068 bytes, divided by
    // 1024 and rounded to one decimal.
    EXPECT_EQ(waiting.out,
              "Update          none \u2192 1.0.0 waiting: 2 files, 4.0 KB to download\n");

    const CliRun status = cli.run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "Installed       nothing\n"
                          "Channel         stable\n"
                          "Install folder  " +
                              install().string() +
                              "\n"
                              "Backend         " +
                              server.origin() +
                              "\n"
                              "Update          none \u2192 1.0.0 waiting: 2 files, 4.0 KB to "
                              "download\n");

    const CliRun first = cli.run({"update"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "none \u2192 1.0.0: 2 files, 4.0 KB of 4.0 KB downloaded\n");
    EXPECT_EQ(first.err, "");
    // A second update with nothing new is not an error and names the current version.
    EXPECT_EQ(cli.run({"update"}).out, "1.0.0 is up to date\n");
    const CliRun current = cli.run({"status", "--check-only"});
    EXPECT_EQ(current.status, 0);
    EXPECT_EQ(current.out, "Update          up to date (1.0.0)\n");

    // 1.1.0 offers data/x as a patch from old_data, so the second update can fetch the patch
    // instead of the whole file. Only the start and end of the line are fixed because the patch
    // size varies.
    test::ManifestBuilder(server, "1.1.0")
        .file("bin/game", std::string(game_script), true)
        .file("data/x", new_data)
        .patch("data/x", old_data, new_data)
        .entry_point("bin/game")
        .publish();
    const CliRun second = cli.run({"update"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(second.out.starts_with("1.0.0 \u2192 1.1.0: 1 file, 1 by patch, ")) << second.out;
    // The total here is the size of new_data alone, 4003 / 1024 = 3.9 KB. The unchanged game file
    // is not counted.
    EXPECT_TRUE(second.out.ends_with(" of 3.9 KB downloaded\n")) << second.out;
    EXPECT_EQ(read_file(install() / "data/x"), new_data);
}

// The ptr channel installs into its own folder. Its game file has the same bytes as the stable
// install's, so it is copied from there and reported as "1 copied". Only data/x is fetched: 3.9 KB
// of the 4.0 KB release.
TEST_F(CliVerbs, UpdateCountsFilesCopiedFromAnotherInstallApartFromTheDownload) {
    publish_first_release();
    ASSERT_EQ(cli.run({"update"}).status, 0);
    // The test channel shares the game with the live install and changes the data file.
    test::ManifestBuilder(server, "1.1.0-ptr")
        .file("bin/game", std::string(game_script), true)
        .file("data/x", new_data)
        .entry_point("bin/game")
        .publish("client/ptr");
    ASSERT_EQ(cli.run({"config", "channel", "ptr"}).status, 0);
    const CliRun switched = cli.run({"update"});
    EXPECT_EQ(switched.status, 0) << switched.err;
    EXPECT_EQ(switched.out,
              "none \u2192 1.1.0-ptr: 2 files, 1 copied, 3.9 KB of 4.0 KB downloaded\n");
    // The copied file must hold the same bytes as the published script.
    EXPECT_EQ(read_file(data() / "client" / "ptr" / "bin/game"), game_script);
}

// status --json must print the same JSON values as the raw chain "get_state -- check_update",
// apart from free_bytes. update --json prints its values on standard output, and so does a
// failure.
TEST_F(CliVerbs, JsonPrintsWhatTheJsonFormPrints) {
    publish_first_release();
    const CliRun verb = cli.run({"status", "--json"});
    const CliRun form = cli.run({"get_state", "--", "check_update"});
    EXPECT_EQ(verb.status, 0);
    // The same lines but for the free space, which other programs change between two runs.
    const auto without_free_space = [](const std::string& out) {
        std::vector<json> values;
        for (const auto& line : lines_of(out)) {
            values.push_back(json::parse(line));
            // Only objects that carry free_bytes are changed, so every other value is compared
            // exactly as parsed.
            if (values.back().is_object() && values.back().contains("free_bytes")) {
                values.back()["free_bytes"] = nullptr;
            }
        }
        return values;
    };
    EXPECT_EQ(without_free_space(verb.out), without_free_space(form.out));
    // One line per request of the chain that status --json stands for.
    EXPECT_EQ(lines_of(verb.out).size(), 2u);

    const CliRun update = cli.run({"update", "--json"});
    EXPECT_EQ(update.status, 0) << update.err;
    const auto lines = lines_of(update.out);
    ASSERT_EQ(lines.size(), 2u) << update.out;
    EXPECT_EQ(json::parse(lines[0])["target_version"], "1.0.0");
    // The second value of update --json is JSON null when the update succeeds.
    EXPECT_EQ(lines[1], "null");
    EXPECT_EQ(update.err, "");

    const CliRun waiting = cli.run({"status", "--check-only", "--json"});
    EXPECT_EQ(waiting.status, 0);
    EXPECT_TRUE(json::parse(waiting.out)["up_to_date"]);

    // A failure prints the error value on standard output, as the JSON form does.
    ASSERT_EQ(cli.run({"config", "server_url", "http://127.0.0.1:1"}).status, 0);
    const CliRun failed = cli.run({"update", "--json"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(json::parse(failed.out)["kind"], "network");
    EXPECT_EQ(failed.err, "");
}

// Failures after valid usage exit 1, not 2, with one error line and nothing on standard output.
TEST_F(CliVerbs, FailuresAreOneErrorLine) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"play"}, "error: no game is installed yet \u2014 run the update first\n"},
        {{"verify"}, "error: no game is installed yet \u2014 run the update first\n"},
        {{"config", "channel", "a/b"}, "error: the channel is not a valid folder name: a/b\n"},
    };
    for (const auto& [args, expected] : cases) {
        const CliRun run = cli.run(args);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.err, expected);
        EXPECT_EQ(run.out, "");
    }
    ASSERT_EQ(cli.run({"config", "server_url", "http://127.0.0.1:1"}).status, 0);
    // With the unreachable server, both network verbs fail the same way. Only the "error: network"
    // prefix is fixed.
    for (const auto verb : {"status", "update"}) {
        const CliRun run = cli.run({verb});
        EXPECT_EQ(run.status, 1) << verb;
        // rfind with position 0 is a starts-with test: it returns 0 only when the prefix sits at
        // the start.
        EXPECT_EQ(run.err.rfind("error: network", 0), 0u) << run.err;
        EXPECT_EQ(lines_of(run.err).size(), 1u);
    }
}

// A server answers every path with a key document whose algorithm field holds terminal escapes.
// The update must fail on that algorithm and show the bytes as \x.. text in its one error line.
TEST_F(CliVerbs, TextFromTheServerCannotControlTheTerminal) {
    auto hostile = std::make_unique<httplib::Server>();
    hostile->Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"algorithm": "\u001b]0;owned\u0007\u001b[2J", "public_key": "",
                            "manifest": "", "signature": ""})",
                        "application/json");
    });
    // LocalServer takes ownership of the httplib server, and its origin is saved like the release
    // server's.
    test::LocalServer server_with_escapes(std::move(hostile));
    ASSERT_EQ(cli.run({"config", "server_url", server_with_escapes.origin()}).status, 0);
    const CliRun run = cli.run({"update"});
    EXPECT_EQ(run.status, 1);
    // The core escapes control characters in server text; none reaches the terminal raw.
    EXPECT_EQ(run.err, "error: unsupported signature algorithm \\x1b]0;owned\\x07\\x1b[2J\n");
}

TEST_F(CliVerbs, SettingsCannotControlTheTerminal) {
    // Settings written by hand or by another program: a title, a cleared screen, concealed text
    // and a right-to-left override.
    const std::string origin = "http://127.0.0.1:1/\x1b]0;owned\x07";
    const std::string folder = (dir / "games\x1b[2J\x1b[8m\u202e").string();
    // The settings are written as raw JSON, which skips the config verb's control-character check,
    // so only the display path is under test.
    test::write_file(settings_file(data()),
                     json({{"server_url", origin}, {"install_dir", folder}}).dump());
    // In the expected text each control character becomes one '?', including the three-byte
    // right-to-left override.
    const std::string shown_origin = "http://127.0.0.1:1/?]0;owned?";
    const std::string shown_folder = (dir / "games?[2J?[8m?").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // The last case tries to save a value holding escapes. Whether it is saved or refused, nothing
    // it prints may carry them raw.
    const std::vector<Case> cases = {
        {{"status"},
         {"Install folder  " + shown_folder + "\n", "Backend         " + shown_origin + "\n"}},
        {{"config"},
         {"server_url           " + shown_origin + "\n",
          "install_dir          " + shown_folder + "\n"}},
        {{"config", "server_url"}, {shown_origin + "\n"}},
        {{"config", "install_dir"}, {shown_folder + "\n"}},
        {{"repair"}, {"no game is installed in " + shown_folder + "\n"}},
        // Saved or refused, the value is not shown raw.
        {{"config", "profile", "\x1b]0;owned\x07"}, {}},
    };
    for (const auto& c : cases) {
        const CliRun run = cli.run(c.args);
        const std::string all = run.out + run.err;
        // Both streams are checked together, with carriage returns counted because this run is
        // piped.
        EXPECT_FALSE(has_escape(all, true)) << c.args[0] << ": " << all;
        // BEL and the override are checked apart because has_escape looks only for ESC and CR.
        EXPECT_EQ(all.find('\x07'), std::string::npos) << c.args[0];
        EXPECT_EQ(all.find("\u202e"), std::string::npos) << c.args[0];
        for (const auto& line : c.lines) {
            EXPECT_NE(run.out.find(line), std::string::npos) << line << " in " << run.out;
        }
    }
}

// verify hashes every file even when size and modification time match. It repairs nothing and
// leaves deep_verify off in the saved settings.
TEST_F(CliVerbs, VerifyHashesEveryFileForThisRunOnly) {
    publish_first_release();
    ASSERT_EQ(cli.run({"update"}).status, 0);
    EXPECT_EQ(cli.run({"verify"}).out, "All 2 files match 1.0.0\n");

    // Same size and time as recorded: only hashing tells the difference.
    const auto data_file = install() / "data/x";
    // Content of the same length is written, then the old timestamp is restored, so a
    // size-and-time check cannot see the change.
    const auto stamp = std::filesystem::last_write_time(data_file);
    test::write_file(data_file, std::string(4000, 'b') + "old");
    std::filesystem::last_write_time(data_file, stamp);
    std::filesystem::remove(install() / "bin/game");
    // check_update finds one action, for the removed game file, because data/x still matches its
    // recorded size and time.
    EXPECT_TRUE(json::parse(cli.run({"check_update"}).out)["actions"].size() == 1u)
        << "the quick check trusts size and time";

    const CliRun verify = cli.run({"verify"});
    // Status 3 reports differing files, the same code check-only uses for a waiting update.
    EXPECT_EQ(verify.status, 3) << verify.err;
    EXPECT_EQ(verify.out, "  missing  bin/game\n"
                          "  differs  data/x\n"
                          "2 of 2 files differ from 1.0.0; 'brimvale-cli update' repairs them\n");
    EXPECT_EQ(read_file(data_file), std::string(4000, 'b') + "old") << "verify changes nothing";
    EXPECT_EQ(cli.run({"config", "deep_verify"}).out, "false\n");
    EXPECT_EQ(json::parse(read_file(settings_file(data())))["deep_verify"], false);
}

// The cases run in order and build on each other. Setting channel resets install_dir, and reading
// a key that holds its default prints an empty line.
TEST_F(CliVerbs, ConfigShowsAndSavesThroughTheSameChecks) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The expected value shows the relative "games/here" saved as an absolute path under dir.
    const std::string relative = (dir / "games" / "here").string();
    const std::vector<Case> cases = {
        {{"config", "profile", "alpha"}, "profile = alpha\n"},
        {{"config", "profile"}, "alpha\n"},
        {{"config", "extra_args", "--windowed --lang=en"}, "extra_args = --windowed --lang=en\n"},
        {{"config", "auto_update", "false"}, "auto_update = false\n"},
        {{"config", "server_url", "https://dist.brimvale.example"}, "server_url = \n"},
        {{"config", "server_url"}, "\n"},
        {{"config", "install_dir", "games/here"}, "install_dir = " + relative + "\n"},
        // A new channel gives up the chosen folder, as the window does.
        {{"config", "channel", "ptr"},
         "channel = ptr\ninstall_dir = (default) " + (data() / "client" / "ptr").string() + "\n"},
        {{"config", "install_dir"}, "\n"},
        {{"config", "download_limit_kbps"}, "0\n"},
        {{"config", "download_limit_kbps", "2000"}, "download_limit_kbps = 2000\n"},
        {{"config", "download_limit_kbps", "10000000"}, "download_limit_kbps = 10000000\n"},
        {{"config", "download_limit_kbps", "750"}, "download_limit_kbps = 750\n"},
    };
    for (const auto& c : cases) {
        const CliRun run = cli.run(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out) << c.args[1];
    }
    const json settings = json::parse(read_file(settings_file(data())));
    EXPECT_EQ(settings["profile"], "alpha");
    // extra_args is saved as a JSON array of the space-separated words, not as the typed string.
    EXPECT_EQ(settings["extra_args"], json::array({"--windowed", "--lang=en"}));
    EXPECT_TRUE(settings["server_url"].is_null());
    EXPECT_FALSE(settings["auto_update"]);
    EXPECT_EQ(settings["download_limit_kbps"], 750);

    const CliRun all = cli.run({"config"});
    // download_limit_kbps is the last key in the full listing, and keys are padded so values line
    // up.
    EXPECT_TRUE(all.out.ends_with("\ndownload_limit_kbps  750\n")) << all.out;
    EXPECT_NE(all.out.find("\nprofile              alpha\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("server_url           (default) https://dist.brimvale.example\n"),
              std::string::npos);
    // With --json, setting a key prints the get_state value and then the save_settings result,
    // whose settings carry the new profile.
    const CliRun as_json = cli.run({"config", "profile", "beta", "--json"});
    const auto lines = lines_of(as_json.out);
    ASSERT_EQ(lines.size(), 2u) << "get_state, then save_settings";
    EXPECT_EQ(json::parse(lines[1])["settings"]["profile"], "beta");
}

// Words given with --arg, in either the separate or the = form, follow the saved extra_args for
// this start only. The saved setting stays "--windowed".
TEST_F(CliVerbs, PlayAddsArgumentsForThisStartOnly) {
    publish_first_release();
    ASSERT_EQ(cli.run({"update"}).status, 0);
    ASSERT_EQ(cli.run({"config", "extra_args", "--windowed"}).status, 0);
    const CliRun play = cli.run({"play", "--arg", "--lang=en", "--arg=--fps=60"});
    EXPECT_EQ(play.status, 0) << play.err;
    EXPECT_EQ(play.out.rfind("Started " + (install() / "bin/game").string() + " (process ", 0), 0u)
        << play.out;
    const auto args_file = install() / "args.txt";
    // The game script writes args.tmp and then renames it, so args.txt is complete once it exists.
    // Polling is needed because play only starts the game.
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(args_file); }));
    const auto args = lines_of(read_file(args_file));
    // Seven lines: the first four are arguments the launcher adds itself and are not checked here,
    // then the three extras in order.
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()),
              (std::vector<std::string>{"--windowed", "--lang=en", "--fps=60"}));
    EXPECT_EQ(cli.run({"config", "extra_args"}).out, "--windowed\n") << "nothing saved";
}

// Without a terminal, repair prints what it would delete and refuses with status 2 unless --yes is
// given. On a terminal it asks, and "n" exits 1 while "y" deletes.
TEST_F(CliVerbs, RepairSaysWhatItDeletesAndAsksFirst) {
    publish_first_release();
    ASSERT_EQ(cli.run({"update"}).status, 0);
    const std::string what = "This deletes " + install().string() +
                             " and everything in it (Brimvale 1.0.0).\n"
                             "The settings, the game's configuration and the download cache "
                             "stay.\n";

    const CliRun refused = cli.run({"repair"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, what);
    EXPECT_EQ(refused.err,
              "error: repair deletes files: confirm with --yes when no terminal can ask\n");
    EXPECT_TRUE(std::filesystem::exists(install() / "bin/game"));

    // NO_COLOR stays set for the rest of this test's runs.
    cli.env("NO_COLOR", "1");
    const CliRun declined = cli.run_on_terminal({"repair"}, "n\n", "[y/N] ");
    EXPECT_EQ(declined.status, 1);
    EXPECT_NE(declined.out.find("Nothing was deleted."), std::string::npos) << declined.out;
    EXPECT_TRUE(std::filesystem::exists(install() / "bin/game"));

    const CliRun confirmed = cli.run_on_terminal({"repair"}, "y\n", "[y/N] ");
    EXPECT_EQ(confirmed.status, 0) << confirmed.out;
    EXPECT_FALSE(std::filesystem::exists(install()));

    // The install is created again because the confirmed repair deleted it.
    ASSERT_EQ(cli.run({"update"}).status, 0);
    const CliRun forced = cli.run({"repair", "--yes"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, what + "Deleted. 'brimvale-cli update' installs the game again.\n");
    EXPECT_FALSE(std::filesystem::exists(install()));
    // Once nothing is installed, repair names the folder and exits without asking.
    EXPECT_EQ(cli.run({"repair"}).out,
              "Nothing to repair: no game is installed in " + install().string() + "\n");
}

// When install_dir is a symlink to the channel's default folder, repair names the link but deletes
// the folder it points to, the player's save included.
TEST_F(CliVerbs, RepairSaysWhatTheCoreDeletesForALinkedFolder) {
    publish_first_release();
    std::filesystem::create_directories(install());
    const auto linked = dir / "linked";
    std::filesystem::create_directory_symlink(install(), linked);
    ASSERT_EQ(cli.run({"config", "install_dir", linked.string()}).status, 0);
    ASSERT_EQ(cli.run({"update"}).status, 0);
    // A file the update did not install, placed inside the linked folder.
    test::write_file(install() / "saves" / "slot1.sav", "the player's");
    // The link names the channel's own folder, which goes whole: the question says so.
    const CliRun repaired = cli.run({"repair", "--yes"});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(repaired.out, "This deletes " + linked.string() +
                                " and everything in it (Brimvale 1.0.0).\n"
                                "The settings, the game's configuration and the download cache "
                                "stay.\n"
                                "Deleted. 'brimvale-cli update' installs the game again.\n");
    // install() is the link's target, so the real folder is gone.
    EXPECT_FALSE(std::filesystem::exists(install()));
}

// The progress bar and colours appear only on a terminal without NO_COLOR. With NO_COLOR, or with
// piped output, no escape sequence appears.
TEST_F(CliVerbs, BarAndColourOnlyOnATerminalWithoutNoColor) {
    test::ManifestBuilder(server, "1.0.0").file("big", std::string(400 * 1024, 'z')).publish();
    ASSERT_EQ(cli.run({"config", "server_url", server.origin()}).status, 0);
    // Slow enough for the rate to be known: more than a second of pieces.
    server.slow_down(1024);
    const CliRun shown = cli.run_on_terminal({"update"});
    EXPECT_EQ(shown.status, 0) << shown.out;
    // Each redraw of the bar starts with a carriage return and an erase-line sequence.
    EXPECT_NE(shown.out.find("\r\x1b[2Kdownload ["), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("/s  "), std::string::npos) << "the rate";
    EXPECT_NE(shown.out.find(" left  big"), std::string::npos) << "the time left";
    EXPECT_NE(shown.out.find("\x1b[32mnone \u2192 1.0.0: 1 file"), std::string::npos)
        << "the summary in colour";

    server.slow_down(0);
    // repair between runs removes the install, so each later update downloads again. The slowdown
    // is lifted first so the rest runs at full speed.
    ASSERT_EQ(cli.run({"repair", "--yes"}).status, 0);
    cli.env("NO_COLOR", "1");
    const CliRun plain = cli.run_on_terminal({"update"});
    EXPECT_EQ(plain.status, 0);
    // from_pipe is false because terminal output has a carriage return at every line end.
    EXPECT_FALSE(has_escape(plain.out, false)) << plain.out;
    EXPECT_NE(plain.out.find("none \u2192 1.0.0: 1 file"), std::string::npos);

    cli.env("NO_COLOR", std::nullopt);
    ASSERT_EQ(cli.run({"repair", "--yes"}).status, 0);
    const CliRun piped = cli.run({"update"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_FALSE(has_escape(piped.out + piped.err, true)) << piped.out;

    // Errors are red on a terminal.
    const CliRun error = cli.run_on_terminal({"config", "channel", "a/b"});
    // Only the "error:" prefix is bold red, and it is reset before the message.
    EXPECT_NE(error.out.find("\x1b[1;31merror:\x1b[0m the channel"), std::string::npos)
        << error.out;
}

// SIGINT during a download exits 130 and keeps the partial file in the download cache. The next
// update resumes with a Range request from the kept size, and nothing is recorded as installed in
// between.
TEST_F(CliVerbs, InterruptCancelsTheUpdateAndKeepsItsCache) {
    const std::string big(2 * 1024 * 1024, 'q');
    test::ManifestBuilder(server, "1.0.0").file("big", big).publish();
    ASSERT_EQ(cli.run({"config", "server_url", server.origin()}).status, 0);
    // The partial download is named by the SHA-256 of the whole file plus ".part".
    const auto part = data() / "cache" / "downloads" / (test::sha256_hex(big) + ".part");

    struct Form {
        std::vector<std::string> args;
        std::string out_end;
        std::string err;
    };
    // The update verb reports the cancel on standard error. The raw JSON chain instead ends its
    // output with an error object and leaves standard error empty.
    const std::vector<Form> forms = {
        {{"update"}, "", "error: cancelled\n"},
        {{"check_update", "--", "apply_update"},
         "\n{\"kind\":\"error\",\"message\":\"cancelled\"}\n",
         ""},
    };
    for (const auto& form : forms) {
        server.slow_down(1024);
        const pid_t pid = cli.start(form.args);
        test::eventually([&] {
            std::error_code ec;
            // On failure file_size returns the largest uintmax_t, which passes the size test, so
            // !ec is what rejects a missing file. Waiting for more than 16 KB puts the interrupt
            // in the middle of the download.
            return std::filesystem::file_size(part, ec) > 16 * 1024 && !ec;
        });
        ASSERT_TRUE(std::filesystem::exists(part));
        ::kill(pid, SIGINT);
        // 130 is 128 plus SIGINT's number 2, the usual status for a run ended by that signal.
        EXPECT_EQ(CliProcess::wait(pid), 130) << form.args[0];
        EXPECT_EQ(cli.err(), form.err);
        EXPECT_TRUE(cli.out().ends_with(form.out_end)) << cli.out();
        const auto kept = std::filesystem::file_size(part);
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, big.size());
        // An empty version means no install was recorded after the cancel.
        EXPECT_EQ(load_install_state(install()).version, "");

        // The next run resumes where the cancelled one stopped.
        server.slow_down(0);
        const CliRun resumed = cli.run({"update"});
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        const auto requests = server.blob_requests();
        ASSERT_FALSE(requests.empty());
        // The resumed request asks for the bytes from the kept size to the end, e.g.
        // "bytes=20480-" when 20480 bytes were kept.
        EXPECT_EQ(requests.back().range, "bytes=" + std::to_string(kept) + "-");
        EXPECT_EQ(read_file(install() / "big"), big);
        // Removes the install so the second form starts from nothing, while the cache stays.
        ASSERT_EQ(cli.run({"repair", "--yes"}).status, 0);
    }
}

// A first SIGTERM only asks to cancel: the run exits 130 with "cancelled" after the stalled check
// returns. A second signal ends it at once with nothing on standard error.
TEST_F(CliVerbs, ASecondSignalEndsAtOnce) {
    // A check whose manifest the server holds back until the test lets it go: the check does not
    // look at the cancel flag.
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool answer = false;
    auto slow = std::make_unique<httplib::Server>();
    // The handler records that it was asked, then blocks for up to 60 seconds until let_go sets
    // answer, and then replies 404.
    slow->Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        // wait_for releases the mutex while it blocks, so the test thread can take it to read
        // asked or set answer.
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return answer; });
        res.status = 404;
    });
    test::LocalServer stalled(std::move(slow));
    ASSERT_EQ(cli.run({"config", "server_url", stalled.origin()}).status, 0);
    const auto let_go = [&] {
        std::lock_guard lock(mutex);
        answer = true;
        changed.notify_all();
    };

    struct Case {
        std::vector<int> signals;
        std::string err;
    };
    const std::vector<Case> cases = {
        // The first signal only asks to cancel: the run waits for the check, then says so.
        {{SIGTERM}, "error: cancelled\n"},
        // The second ends the program at once, before the check has its answer.
        {{SIGTERM, SIGINT}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signals.size());
        {
            // Reset for each case: let_go has released the previous case's handler.
            std::lock_guard lock(mutex);
            asked = false;
            answer = false;
        }
        const pid_t pid = cli.start({"update"});
        {
            // Once the server is asked, the program is in the check, with its signals watched.
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return asked; }));
        }
        for (const int signal : c.signals) {
            ::kill(pid, signal);
        }
        // Linux lists the signals not yet delivered to the process or its threads in /proc.
        const auto delivered = [&] {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            std::uint64_t pending = 0;
            for (std::string line; std::getline(status, line);) {
                // SigPnd is the thread's pending mask and ShdPnd the process-wide one, both in
                // hexadecimal, with bit s-1 standing for signal s.
                if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
                    pending |= std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
                }
            }
            // Delivered once no signal of this case is pending, e.g. SIGTERM, 15, is bit 14.
            return std::ranges::none_of(c.signals, [&](int s) { return (pending >> (s - 1)) & 1; });
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits until the signals have left the pending masks, so the program has taken them
        // before the server is let go, for at most 60 seconds.
        while (!delivered() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // With one signal the run must wait for the check, so the server is released now. With two
        // it must exit while the server still holds the answer.
        if (c.signals.size() == 1) {
            let_go();
        }
        EXPECT_EQ(CliProcess::wait(pid), 130);
        EXPECT_EQ(cli.err(), c.err);
        // Releases the handler after the two-signal case too, so the server thread does not stay
        // blocked for its full 60 seconds.
        let_go();
    }
}

// Arguments the launcher sets itself are refused with status 1, whether passed bare or with a
// value, through --arg or extra_args. Nothing is started and nothing is saved.
TEST_F(CliVerbs, TheLaunchersOwnGameArgumentsCannotBeOverridden) {
    publish_first_release();
    ASSERT_EQ(cli.run({"update"}).status, 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"play", "--arg", "--config-dir=/etc"},
         "error: the extra argument --config-dir is set by the launcher\n"},
        {{"play", "--arg=--profile"},
         "error: the extra argument --profile is set by the launcher\n"},
        {{"config", "extra_args", "--windowed --channel=ptr"},
         "error: the extra argument --channel is set by the launcher\n"},
    };
    for (const auto& [args, err] : cases) {
        const CliRun run = cli.run(args);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, err);
    }
    EXPECT_FALSE(std::filesystem::exists(install() / "args.txt")) << "the game was not started";
    const json settings = json::parse(read_file(settings_file(data())));
    // The refused extra_args leaves the saved value empty, and profile keeps "default".
    EXPECT_EQ(settings["extra_args"], json::array());
    EXPECT_EQ(settings["profile"], "default");
}

// A file already at a path the release installs is renamed with the first eight hex digits of its
// SHA-256, and the release's file takes its place.
TEST_F(CliVerbs, UpdateNamesThePlayersFilesItKept) {
    publish_first_release();
    const auto folder = dir / "Games" / "Brimvale";
    ASSERT_EQ(cli.run({"config", "install_dir", folder.string()}).status, 0);
    test::write_file(folder / "data" / "x", "the player's own x");
    const CliRun run = cli.run({"update"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string kept = "data/x.player-" + sha256_hex("the player's own x").substr(0, 8);
    EXPECT_TRUE(run.out.starts_with("none \u2192 1.0.0: 2 files, ")) << run.out;
    EXPECT_TRUE(run.out.ends_with(" downloaded; kept your file data/x as " + kept + "\n"))
        << run.out;
    EXPECT_EQ(read_file(folder / kept), "the player's own x");
    EXPECT_EQ(read_file(folder / "data" / "x"), old_data);
}

// What bash offers after the words typed so far (the last one being completed).
std::string completed(const std::string& typed) {
    TempDir work;
    // The script sources the completion file from the source tree, sets COMP_CWORD to the index of
    // the last word and calls the completion function.
    const std::string script = "source '" + std::string(BRIMVALE_SOURCE_DIR) +
                               "/src/cli/brimvale-cli.bash'\n" + "COMP_WORDS=(" + typed +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n" +
                               "_brimvale_cli; echo \"${COMPREPLY[*]}\"\n";
    test::write_file(work / "complete.sh", script);
    // bash runs without rc files, so no shell setup of the user can change the result. Standard
    // error joins the output so a failure shows in the comparison.
    const std::string command =
        "cd '" + work.path().string() + "' && bash --norc --noprofile complete.sh > out.txt 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string out = read_file(work / "out.txt");
    // Drops echo's trailing newline: "status\n" becomes "status", and empty output stays empty.
    return out.empty() ? out : out.substr(0, out.size() - 1);
}

// Completes verbs, the raw request names, options per verb, config keys and some values. No value
// is offered after --arg or after a complete config assignment.
TEST(CliCompletion, CompletesVerbsOptionsKeysAndValues) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"brimvale-cli st", "status"},
        {"brimvale-cli re", "repair repair_install"},
        {"brimvale-cli --v", "--version"},
        {"brimvale-cli status --", "--json --help --check-only"},
        {"brimvale-cli repair --y", "--yes"},
        {"brimvale-cli play --arg ''", ""},
        {"brimvale-cli config ''",
         "server_url channel install_dir profile extra_args close_on_launch auto_update "
         "deep_verify download_limit_kbps"},
        {"brimvale-cli config --json ch", "channel"},
        {"brimvale-cli config channel ''", "stable ptr"},
        {"brimvale-cli config deep_verify t", "true"},
        {"brimvale-cli config channel ptr ''", ""},
        {"brimvale-cli help u", "update"},
        {"brimvale-cli check_update -- apply_", "apply_update"},
        {"brimvale-cli mo", "move move_install"},
        {"brimvale-cli move --", "--json --help"},
        {"brimvale-cli check_update -- ver", "verify_install"},
    };
    for (const auto& [typed, offered] : cases) {
        EXPECT_EQ(completed(typed), offered) << typed;
    }
    const std::string all = completed("brimvale-cli ''");
    // Every word must be among the offers for an empty verb, the raw request names included.
    for (const auto word : {"status", "update", "play", "verify", "repair", "config", "help",
                            "get_state", "apply_update"}) {
        // Padding both sides with spaces means each word must match a whole offer, not part of a
        // longer one.
        EXPECT_NE((" " + all + " ").find(" " + std::string(word) + " "), std::string::npos) << word;
    }
}

} // namespace
} // namespace brimvale
