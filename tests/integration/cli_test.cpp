/*
 * Runs the brimvale-cli program as a child process, each test with a data home of its own, and
 * checks its exit status and both output streams. Commands given on one command line are separated
 * by "--" and run in order in one process, and each prints its result as one JSON line on standard
 * output. A release server from the test support serves manifests for the update tests, and the
 * game files are installed directly for the tests that need no server. The last test also needs a
 * mount namespace the user may create, and is skipped without one.
 */
#include <gtest/gtest.h>

#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "support/installed_game.hpp"
#include "support/release_server.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using nlohmann::json;
using test::read_file;
using test::TempDir;

using CliRun = test::ProgramRun;

// Runs brimvale-cli with its own data directory and captures both streams.
class Cli : public ::testing::Test {
protected:
    CliRun cli(const std::vector<std::string>& args) {
        std::vector<std::string> argv{std::string(BRIMVALE_BIN_DIR) + "/brimvale-cli"};
        argv.insert(argv.end(), args.begin(), args.end());
        // XDG_DATA_HOME points inside the temporary directory, so the program keeps all its data
        // under dir / "xdg" and no test reads or writes the real data home.
        return test::run_program(argv, {dir.path(), {"XDG_DATA_HOME=" + (dir / "xdg").string()}});
    }
    // The launcher's data directory, a "Brimvale" folder inside the data home.
    std::filesystem::path data() const { return dir / "xdg" / "Brimvale"; }

    TempDir dir;
};

// On a fresh data home, get_state reports the default install folder, client/stable, with no
// version installed. It also creates the data subfolders, but not a settings file.
TEST_F(Cli, GetStateOnAnEmptyDataHome) {
    const CliRun run = cli({"get_state"});
    EXPECT_EQ(run.status, 0) << run.err;
    const json view = json::parse(run.out);
    EXPECT_EQ(view["install_dir"], (data() / "client" / "stable").string());
    EXPECT_EQ(view["installed_version"], "");
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one compact line";
    for (const auto& sub : {"config", "cache/downloads", "logs", "launcher"}) {
        EXPECT_TRUE(std::filesystem::is_directory(data() / sub)) << sub;
    }
    EXPECT_FALSE(std::filesystem::exists(settings_file(data())));
}

TEST_F(Cli, SaveSettingsWritesTheFileThatTheNextRunReads) {
    const CliRun save =
        cli({"save_settings",
             R"({"newSettings": {"profile": "alpha", "extra_args": ["--windowed", "-x"]}})"});
    EXPECT_EQ(save.status, 0) << save.err;
    // The whole file is written with defaults for the fields not given. Of the two extra args,
    // "-x" was filtered out and only "--windowed" is kept.
    EXPECT_EQ(read_file(settings_file(data())), R"({
  "server_url": null,
  "channel": "stable",
  "install_dir": null,
  "profile": "alpha",
  "extra_args": [
    "--windowed"
  ],
  "close_on_launch": true,
  "auto_update": true,
  "deep_verify": false,
  "download_limit_kbps": 0
})");
    // A separate process reads the saved profile back, so the value comes from the file and not
    // from memory.
    EXPECT_EQ(json::parse(cli({"get_state"}).out)["settings"]["profile"], "alpha");
}

TEST_F(Cli, FailuresPrintTheErrorValueAndStopTheSequence) {
    // The channel must be text, so save_settings fails. The get_state after "--" must not run,
    // which leaves exactly one line of output.
    const CliRun bad_args =
        cli({"save_settings", R"({"newSettings": {"channel": 1}})", "--", "get_state"});
    EXPECT_EQ(bad_args.status, 1);
    EXPECT_EQ(bad_args.out.rfind("\"invalid args `newSettings` for command `save_settings`: ", 0),
              0u)
        << bad_args.out;
    EXPECT_EQ(std::count(bad_args.out.begin(), bad_args.out.end(), '\n'), 1);

    const CliRun unknown = cli({"get_state", "--", "no_such_command", "--", "get_state"});
    EXPECT_EQ(unknown.status, 1);
    const auto newline = unknown.out.find('\n');
    // The first get_state prints its line, the unknown command prints its error as a JSON string,
    // and the last get_state is never reached.
    EXPECT_EQ(unknown.out.substr(newline + 1), "\"command no_such_command not found\"\n");

    const CliRun apply = cli({"apply_update"});
    EXPECT_EQ(apply.status, 1);
    // apply_update in a process that has made no check fails with an error object, not a plain
    // string.
    EXPECT_EQ(apply.out, R"({"kind":"error","message":"check for updates first"})"
                         "\n");

    const CliRun launcher = cli({"check_launcher_update"});
    EXPECT_EQ(launcher.out,
              R"({"kind":"error","message":"the launcher updates itself from its window"})"
              "\n");
}

TEST_F(Cli, WrongUsageExitsWithTwo) {
    // Wrong usage means no arguments, an extra argument after a command's JSON, a "--" with
    // nothing after it, or an unknown option. Each case gives status 2, the usage on standard
    // error and no output.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"get_state", "{}", "extra"}, {"get_state", "--"}, {"--bogus"}}) {
        const CliRun run = cli(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("usage: brimvale-cli"), std::string::npos);
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(Cli, StartUpFailureLine) {
    // A file where the data home should be makes creating the config folder fail, so the program
    // stops before running any command.
    test::write_file(dir / "xdg", "a file where the data home belongs");
    const CliRun run = cli({"get_state"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("launcher could not start: io error at " +
                                (data() / "config").string() + ": ",
                            0),
              0u)
        << run.err;
    EXPECT_EQ(run.out, "");
}

TEST_F(Cli, CheckThenApplyInOneProcessPrintsEvents) {
    test::ReleaseServer server;
    test::ManifestBuilder(server, "1.0.0")
        .file("bin/game", "#!/bin/sh\n", true)
        .file("data/x", "xyz")
        .entry_point("bin/game")
        .publish();
    const std::string settings = json({{"newSettings", {{"server_url", server.origin()}}}}).dump();
    ASSERT_EQ(cli({"save_settings", settings}).status, 0);
    // With --events the progress events go to standard error as JSON lines, and the three results
    // go to standard output.
    const CliRun run =
        cli({"--events", "check_update", "--", "apply_update", "--", "check_update"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(run.out.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[0])["actions"].size(), 2u);
    // apply_update returns null on success, and the second check then finds the game up to date.
    EXPECT_EQ(lines[1], "null");
    EXPECT_TRUE(json::parse(lines[2])["up_to_date"]);
    EXPECT_NE(
        run.err.find(
            R"({"event":"brimvale://progress","payload":{"phase":"download","file":"bin/game",)"),
        std::string::npos)
        << run.err;
    EXPECT_NE(
        run.err.find(
            R"({"event":"brimvale://progress","payload":{"phase":"done","file":"","index":2,"total":2,)"),
        std::string::npos);
    EXPECT_EQ(load_install_state(data() / "client" / "stable").version, "1.0.0");
}

TEST_F(Cli, ASwitchOfChannelAfterTheCheckIsNotInstalledIntoTheNewChannelsFolder) {
    test::ReleaseServer server;
    test::ManifestBuilder(server, "1.0.0").file("a", "live").publish("client/stable");
    test::ManifestBuilder(server, "2.0.0").file("a", "test").publish("client/ptr");
    const json origin = {{"server_url", server.origin()}};
    ASSERT_EQ(cli({"save_settings", json({{"newSettings", origin}}).dump()}).status, 0);
    json ptr = origin;
    ptr["channel"] = "ptr";
    // The check is made for the stable channel. The settings then change to ptr before
    // apply_update, which must refuse instead of installing into either channel's folder.
    const CliRun run = cli({"check_update", "--", "save_settings",
                            json({{"newSettings", ptr}}).dump(), "--", "apply_update"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("\n"
                           R"({"kind":"error","message":"the settings changed since the )"
                           R"(last check; check for updates again"})"
                           "\n"),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(data() / "client" / "ptr" / "a"));
    EXPECT_FALSE(std::filesystem::exists(data() / "client" / "stable" / "a"));
}

TEST_F(Cli, VerifyAndMoveWorkWithoutAnyServer) {
    // The server address points at a port on the local machine where no server is expected, so
    // verify and move must work without fetching a manifest.
    ASSERT_EQ(
        cli({"save_settings", R"({"newSettings": {"server_url": "http://127.0.0.1:9"}})"}).status,
        0);
    const auto install = data() / "client" / "stable";
    // install_game installs the files as version 1.0.0, as the verify messages below show.
    test::install_game(install, {{"bin/game", "#!/bin/sh\n"}, {"data/x", "xyz"}});

    const CliRun clean = cli({"verify"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, "All 2 files match 1.0.0\n");
    EXPECT_EQ(cli({"verify", "--json"}).out,
              R"({"version":"1.0.0","checked":2,"damaged":[],"missing":[]})"
              "\n");

    test::write_file(install / "data/x", "xyzzy");
    const CliRun damaged = cli({"verify"});
    // verify exits with status 3 when a file differs, and lists each differing file before the
    // summary.
    EXPECT_EQ(damaged.status, 3) << damaged.err;
    EXPECT_EQ(damaged.out, "  differs  data/x\n"
                           "1 of 2 files differ from 1.0.0; 'brimvale-cli update' repairs them\n");
    // verify_install gives the same result as verify --json, now with the damaged file listed.
    EXPECT_EQ(cli({"verify_install"}).out,
              R"({"version":"1.0.0","checked":2,"damaged":["data/x"],"missing":[]})"
              "\n");

    const auto to = dir / "games" / "brimvale";
    // move without a target folder is a usage error.
    EXPECT_EQ(cli({"move"}).status, 2);
    const CliRun moved = cli({"move", to.string()});
    EXPECT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(moved.out, "Moved Brimvale 1.0.0 to " + to.string() + "\n");
    // After the move, get_state reports the new folder, and the old install folder is gone.
    EXPECT_EQ(json::parse(cli({"get_state"}).out)["install_dir"], to.string());
    EXPECT_EQ(read_file(to / "bin/game"), "#!/bin/sh\n");
    EXPECT_FALSE(std::filesystem::exists(install));

    const CliRun again = cli({"move", to.string()});
    // A move to the folder the game is already in fails with status 1 and a single error line.
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "error: the game is already in " + to.string() + "\n");
}

// A small file system of its own, made in a mount namespace when the machine lets a user make
// one: a move to it is refused for want of space, and nothing changes.
TEST_F(Cli, MoveRefusesATargetWithoutTheSpace) {
    // Probes whether this user may make a user and mount namespace before building the test on
    // one.
    if (test::run_program({"unshare", "-rm", "true"}).status != 0) {
        GTEST_SKIP() << "this machine lets no user mount a file system (unshare -rm failed)";
    }
    const auto install = data() / "client" / "stable";
    ASSERT_EQ(cli({"get_state"}).status, 0);
    // One file of 1 MiB, far larger than the 256 KiB file system made below.
    test::install_game(install, {{"big.pak", std::string(1 << 20, 'b')}});
    const auto small = dir / "small";
    std::filesystem::create_directories(small);
    // Inside the namespace, sh gets the small folder as $0 and the CLI command line as "$@". It
    // mounts a tmpfs there, then execs the CLI, so the CLI sees only the small file system at that
    // path.
    const CliRun run = test::run_program(
        {"unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=256k tmpfs \"$0\" && exec \"$@\"",
         small.string(), std::string(BRIMVALE_BIN_DIR) + "/brimvale-cli", "move",
         (small / "brimvale").string()},
        {dir.path(), {"XDG_DATA_HOME=" + (dir / "xdg").string()}});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err.rfind("error: not enough free space in " + (small / "brimvale").string() +
                                ": 1.0 MB needed, ",
                            0),
              0u)
        << run.err;
    // After the refused move, the installed file is unchanged, and the settings still name no
    // custom install folder.
    EXPECT_EQ(read_file(install / "big.pak"), std::string(1 << 20, 'b'));
    EXPECT_EQ(json::parse(cli({"get_state"}).out)["settings"]["install_dir"], nullptr);
}

} // namespace
} // namespace brimvale
