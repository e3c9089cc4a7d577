/*
 * Drives the launcher's named commands through dispatch, as a front end would, passing JSON
 * argument text to an AppState whose data directory lives in a fresh temporary folder. The
 * fixture's run, ok and error_message wrap dispatch and check for success or failure. install_game
 * puts a shell-script game and its install record where the default settings expect them. Tests
 * cover the state view and its key order, validation of saved settings and of per-launch
 * arguments, repair of default and chosen install folders, launching, and opening folders, with
 * RecordingHost catching exit requests and RecordingDesktop catching starts and opened folders.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/app/commands.hpp"
#include "core/app/operations.hpp"
#include "core/build_config.hpp"
#include "core/model/error.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/platform/paths.hpp"
#include "support/eventually.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using nlohmann::json;
using test::read_file;
using test::RecordingHost;
using test::TempDir;
using test::write_file;

class Commands : public ::testing::Test {
protected:
    // The data directory is a subfolder of the temporary folder, so tests can place files beside
    // it, such as "outside" or "elsewhere", that the launcher must not touch.
    Commands() : state(dir / "Brimvale", nullptr, Settings{}) {}

    CommandOutcome run(std::string_view name, std::string_view args = "{}") {
        return dispatch(state, host, name, args);
    }
    // Round-trips the outcome through text so the caller gets a plain json; that value keeps no
    // key order, which is why the order test reads the dumped text instead.
    json ok(std::string_view name, std::string_view args = "{}") {
        const auto outcome = run(name, args);
        EXPECT_TRUE(outcome.ok) << name << ": " << outcome.value.dump();
        return json::parse(outcome.value.dump());
    }
    // Argument failures carry a bare string and other failures an object with a message; for a
    // bare string this returns an empty string, so tests of those read outcome.value directly.
    std::string error_message(std::string_view name, std::string_view args = "{}") {
        const auto outcome = run(name, args);
        EXPECT_FALSE(outcome.ok) << name;
        return outcome.value.is_object() ? outcome.value["message"].get<std::string>() : "";
    }

    // Installs a fake game: an entry point that records its arguments and working directory.
    std::filesystem::path install_game(const std::filesystem::path& install_dir) {
        // The script lists its arguments one per line, so each argv entry, spaces included, can be
        // compared exactly.
        const auto program = install_dir / "bin" / "game";
        // Each record is written whole under another name first, so it is complete once it
        // appears.
        write_file(program, "#!/bin/sh\npwd > \"$0.tmp\" && mv \"$0.tmp\" \"$0.cwd\"\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.tmp\" && "
                            "mv \"$0.tmp\" \"$0.args\"\n");
        // Sets the permissions to owner read, write and execute only, so the script can be run.
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        InstallState installed;
        installed.version = "1.0.0";
        installed.entry_point = "bin/game";
        installed.files["bin/game"] = {"aa", 1, 1};
        // The record is what marks the game installed: with the script present but this file
        // removed, launch_game reports that nothing is installed.
        save_install_state(install_dir, installed);
        return program;
    }

    // The game runs as its own process, so its records are polled until they appear rather than
    // read at once.
    static std::string wait_for_file(const std::filesystem::path& path) {
        EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(path); })) << path;
        return read_file(path);
    }

    std::filesystem::path data() const { return state.data_dir(); }

    // dir must stay declared before state: members are built in declaration order, and state's
    // constructor reads dir's path.
    TempDir dir;
    AppState state;
    RecordingHost host;
};

TEST_F(Commands, GetStateOnAFreshDataDirectory) {
    const json view = ok("get_state");
    // The key order is checked on the text as sent.
    const std::string text = run("get_state").value.dump();
    EXPECT_EQ(text.find(R"({"settings":{"server_url":null,"channel":"stable",)"), 0u) << text;
    const std::vector<std::string> order = {
        "settings",          "server_url",  "default_server_url", "install_dir", "config_dir",
        "installed_version", "entry_point", "launcher_version",   "signing_key", "playable"};
    // Each key is looked for only at or after the previous match, so a key sent out of order is
    // not found and the assert fails.
    std::size_t last = 0;
    for (const auto& key : order) {
        const auto at = text.find("\"" + key + "\":", last);
        ASSERT_NE(at, std::string::npos) << key;
        last = at;
    }
    EXPECT_EQ(view["installed_version"], "");
    EXPECT_EQ(view["entry_point"], "");
    EXPECT_EQ(view["playable"], false);
    // With no install_dir or profile set, the install folder is client/<channel> and the config
    // folder is config/client/<profile> under the data directory.
    EXPECT_EQ(view["install_dir"], (data() / "client" / "stable").string());
    EXPECT_EQ(view["config_dir"], (data() / "config" / "client" / "default").string());
    // server_url is null in settings, so the view falls back to the built-in origin.
    EXPECT_EQ(view["server_url"], std::string(build::default_origin));
    EXPECT_EQ(view["default_server_url"], std::string(build::default_origin));
    EXPECT_EQ(view["launcher_version"], "1.0.2");
    EXPECT_EQ(view["signing_key"], std::string(build::trusted_key));
}

TEST_F(Commands, SaveSettingsFiltersExtraArgumentsAndWritesTheFile) {
    // Of the four extra arguments, the single-dash -w and the capitalised --Lang=en are dropped,
    // and the server URL is kept as given, trailing slashes included.
    const json view = ok("save_settings", R"({"newSettings": {"extra_args":
        ["--windowed", "-w", "--lang=en", "--Lang=en"], "server_url": "https://mirror.example///"}})");
    EXPECT_EQ(view["settings"]["extra_args"], json({"--windowed", "--lang=en"}));
    EXPECT_EQ(view["settings"]["server_url"], "https://mirror.example///");
    EXPECT_EQ(view["server_url"], "https://mirror.example///");
    EXPECT_EQ(state.settings().extra_args, (std::vector<std::string>{"--windowed", "--lang=en"}));
    EXPECT_NE(read_file(settings_file(data())).find("\"--lang=en\""), std::string::npos);
    // Saving also creates the data directory's standing subfolders.
    for (const auto& sub : {"config", "cache/downloads", "logs", "launcher"}) {
        EXPECT_TRUE(std::filesystem::is_directory(data() / sub)) << sub;
    }
}

TEST_F(Commands, SaveSettingsWithOnlyAChannelTakesEveryOtherDefault) {
    const json view = ok("save_settings", R"({"newSettings": {"channel": "ptr"}})");
    // Only the channel was given; the install folder still derives from it, here client/ptr.
    EXPECT_EQ(view["settings"],
              json::parse(R"({"server_url": null, "channel": "ptr", "install_dir": null,
        "profile": "default", "extra_args": [], "close_on_launch": true, "auto_update": true,
        "deep_verify": false, "download_limit_kbps": 0})"));
    EXPECT_EQ(view["install_dir"], (data() / "client" / "ptr").string());
}

TEST_F(Commands, ArgumentFailuresArePlainStrings) {
    const struct {
        std::string_view command;
        std::string_view args;
        std::string_view starts_with;
    } cases[] = {
        {"save_settings", R"({"newSettings": {"channel": 5}})",
         "invalid args `newSettings` for command `save_settings`: "},
        {"save_settings", "{}", "invalid args `newSettings` for command `save_settings`: "},
        {"save_settings", R"({"newSettings": {"profile": "a", "profile": "b"}})",
         "invalid args `newSettings` for command `save_settings`: "},
        {"open_folder", R"({"path": 7})", "invalid args `path` for command `open_folder`: "},
        {"open_folder", "not json", "invalid args `path` for command `open_folder`: "},
        {"check_update", R"({"deep": "true"})", "invalid args `deep` for command `check_update`: "},
        {"check_update", R"({"deep": null})", "invalid args `deep` for command `check_update`: "},
        {"check_update", "[true]", "invalid args `deep` for command `check_update`: "},
        {"move_install", "{}", "invalid args `to` for command `move_install`: "},
        {"move_install", R"({"to": ["a"]})", "invalid args `to` for command `move_install`: "},
    };
    // Besides wrong types, a missing key, a duplicated key, text that is not JSON and a top-level
    // array all fail with the first argument's name.
    for (const auto& c : cases) {
        const auto outcome = run(c.command, c.args);
        ASSERT_FALSE(outcome.ok);
        ASSERT_TRUE(outcome.value.is_string()) << outcome.value.dump();
        EXPECT_EQ(outcome.value.get<std::string>().rfind(c.starts_with, 0), 0u)
            << outcome.value.dump();
    }
    EXPECT_EQ(state.settings(), Settings{}); // nothing was saved
    EXPECT_FALSE(std::filesystem::exists(settings_file(data())));

    const auto unknown = run("format_disk");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "command format_disk not found");
    // command_kind gives nothing for an unknown name, so its result tests false.
    EXPECT_FALSE(command_kind("format_disk"));
    EXPECT_EQ(command_kind("check_update"), CommandKind::Async);
    EXPECT_EQ(command_kind("launch_game"), CommandKind::Sync);
}

TEST_F(Commands, SaveSettingsRefusesNamesThatLeaveTheLauncherDirectories) {
    // Channel and profile become folder names, so a name with path steps or an empty one is
    // refused, with the name echoed back.
    EXPECT_EQ(error_message("save_settings", R"({"newSettings": {"channel": "../../etc"}})"),
              "the channel is not a valid folder name: ../../etc");
    EXPECT_EQ(error_message("save_settings", R"({"newSettings": {"profile": ""}})"),
              "the profile is not a valid folder name: ");
    // A valid save must leave no "error" anywhere in its reply text.
    EXPECT_EQ(
        run("save_settings", R"({"newSettings": {"channel": "ptr"}})").value.dump().find("error"),
        std::string::npos);
    // Spaces are allowed in a folder name.
    EXPECT_TRUE(run("save_settings", R"({"newSettings": {"profile": "my profile"}})").ok);
}

// A channel names a folder on every system, and settings move between systems: names Windows
// reads as devices or alters are refused everywhere. Install folders Windows would alter are
// refused where names follow its rules.
TEST_F(Commands, SaveSettingsRefusesFolderNamesWindowsTreatsSpecially) {
    const struct {
        std::string channel;
        std::string message;
    } channels[] = {
        {"con", "the channel cannot be a folder name on Windows: con is a device name on Windows"},
        {"AUX", "the channel cannot be a folder name on Windows: AUX is a device name on Windows"},
        {"Lpt1.beta", "the channel cannot be a folder name on Windows: Lpt1.beta is a device name "
                      "on Windows"},
        {"stable.", "the channel cannot be a folder name on Windows: stable. is a name ending with "
                    "a dot or a space, which Windows strips"},
        {"ptr ", "the channel cannot be a folder name on Windows: ptr  is a name ending with a dot "
                 "or a space, which Windows strips"},
        {"beta?", "the channel cannot be a folder name on Windows: beta? is a name holding a "
                  "character Windows forbids (< > \" | ? * \\)"},
    };
    for (const auto& c : channels) {
        SCOPED_TRACE(c.channel);
        EXPECT_EQ(
            error_message("save_settings", json{{"newSettings", {{"channel", c.channel}}}}.dump()),
            c.message);
    }
    EXPECT_EQ(state.settings(), Settings{});
    EXPECT_FALSE(std::filesystem::exists(settings_file(data())));
    // A device name is refused in any letter case and with an extension, as Lpt1.beta shows, but
    // console, which only begins with con, is accepted.
    EXPECT_TRUE(run("save_settings", R"({"newSettings": {"channel": "console"}})").ok);

    const std::string drive_relative = R"({"newSettings": {"install_dir": "D:Games2"}})";
    // D:Games2 names no root folder on drive D:, so it is refused only where names follow Windows
    // rules and is accepted as a plain relative name elsewhere.
    if (platform::names_follow_windows_rules()) {
        EXPECT_EQ(error_message("save_settings", drive_relative),
                  "the install directory cannot be used on Windows: D:Games2 is relative to the "
                  "current folder of drive D:");
    } else {
        EXPECT_TRUE(run("save_settings", drive_relative).ok);
    }
}

TEST_F(Commands, SaveSettingsBoundsTheDownloadLimit) {
    // The upper bound is inclusive: 10000000 saves, and one more is refused.
    EXPECT_EQ(
        error_message("save_settings", R"({"newSettings": {"download_limit_kbps": 10000001}})"),
        "the download limit must be at most 10000000 kB/s (0 for no limit)");
    EXPECT_EQ(state.settings(), Settings{});
    EXPECT_FALSE(std::filesystem::exists(settings_file(data())));
    // Each accepted value must reach both the returned view and the file read back by
    // load_settings.
    for (const std::uint64_t limit :
         {std::uint64_t{10000000}, std::uint64_t{1}, std::uint64_t{0}}) {
        const json view =
            ok("save_settings", json{{"newSettings", {{"download_limit_kbps", limit}}}}.dump());
        EXPECT_EQ(view["settings"]["download_limit_kbps"], limit);
        EXPECT_EQ(load_settings(data()).download_limit_kbps, limit);
    }
}

// Settings that would override the arguments the launcher gives the game itself: refused when
// saved, and again when the game starts with them from elsewhere (a file edited by hand).
TEST_F(Commands, SettingsThatWouldOverrideTheGamesOwnArgumentsAreRefused) {
    const std::string config_dir_set = "the extra argument --config-dir is set by the launcher";
    const std::string profile_control = "the profile contains a control character";
    // Both --config-dir=x and a separate --config-dir argument are caught, and any control
    // character in a folder name counts, including ESC, BEL and the C1 character U+0085.
    const struct {
        json settings;
        std::string message;
    } cases[] = {
        {{{"extra_args", {"--config-dir=/etc"}}}, config_dir_set},
        {{{"extra_args", {"--windowed", "--config-dir", "/etc"}}}, config_dir_set},
        {{{"extra_args", {"--profile=other"}}},
         "the extra argument --profile is set by the launcher"},
        {{{"extra_args", {"--channel"}}}, "the extra argument --channel is set by the launcher"},
        {{{"profile", "two\nlines"}}, profile_control},
        {{{"profile", "\x1b]0;a title\x07"}}, profile_control},
        {{{"profile", "next\u0085line"}}, profile_control},
        {{{"channel", "ptr\r"}}, "the channel contains a control character"},
    };
    // A playable game must be installed so that launch_game reaches the settings check rather than
    // stopping at "no game is installed".
    install_game(data() / "client" / "stable");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        EXPECT_EQ(error_message("save_settings", json{{"newSettings", c.settings}}.dump()),
                  c.message);
        EXPECT_EQ(state.settings(), Settings{});
        EXPECT_FALSE(std::filesystem::exists(settings_file(data())));

        // replace_settings sets the settings without the save-time checks, as a hand-edited file
        // would, so launch_game must refuse them itself; the defaults are put back for the next
        // case.
        state.replace_settings(settings_from_json(c.settings));
        EXPECT_EQ(error_message("launch_game"), c.message);
        state.replace_settings(Settings{});
    }
    // An argument for one start follows the same rule.
    try {
        launch_game(state, host, {"--config-dir=/etc"});
        ADD_FAILURE() << "started with a second --config-dir";
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.display(), config_dir_set);
    }
    // The refusal comes before the config folder is created and before the host is asked to exit.
    EXPECT_FALSE(std::filesystem::exists(data() / "config" / "client"));
    EXPECT_FALSE(host.exit_status());

    // Names that only begin like the launcher's are the player's to pass.
    const json similar = {"--config-directory=x", "--profiles", "--channels=2"};
    EXPECT_EQ(ok("save_settings",
                 json{{"newSettings", {{"extra_args", similar}}}}.dump())["settings"]["extra_args"],
              similar);
}

// Playable means the recorded program is a regular file in the install folder itself.
TEST_F(Commands, GetStateTellsWhetherTheInstalledGameCanStart) {
    const auto install_dir = data() / "client" / "stable";
    const auto program = install_game(install_dir);
    EXPECT_EQ(ok("get_state")["playable"], true);

    std::filesystem::remove(program);
    EXPECT_EQ(ok("get_state")["playable"], false);
    std::filesystem::create_directories(program);
    EXPECT_EQ(ok("get_state")["playable"], false);
    std::filesystem::remove(program);
#ifndef _WIN32
    write_file(dir / "elsewhere", "#!/bin/sh\n");
    std::filesystem::create_symlink(dir / "elsewhere", program);
    EXPECT_EQ(ok("get_state")["playable"], false) << "a link is not followed";
    std::filesystem::remove(program);
    // A directory link inside the install folder makes linked/elsewhere resolve to a file outside
    // it.
    std::filesystem::create_directory_symlink(dir.path(), install_dir / "linked");
    InstallState through_link = load_install_state(install_dir);
    through_link.entry_point = "linked/elsewhere";
    save_install_state(install_dir, through_link);
    EXPECT_EQ(ok("get_state")["playable"], false) << "nor a link on the way";
#endif
    InstallState escaping = load_install_state(install_dir);
    // An entry point climbing out of the install folder is refused.
    escaping.entry_point = "../../elsewhere";
    save_install_state(install_dir, escaping);
    EXPECT_EQ(ok("get_state")["playable"], false);

    // install_game writes a fresh record with bin/game as entry point, and then that record is
    // removed.
    install_game(install_dir);
    std::filesystem::remove(install_state_file(install_dir));
    EXPECT_EQ(ok("get_state")["playable"], false) << "the program without its record";
}

TEST_F(Commands, QuitLauncherAsksTheHostToExitWithStatusZero) {
    // exit_status stays empty until the host is asked to exit.
    EXPECT_FALSE(host.exit_status());
    EXPECT_EQ(ok("quit_launcher"), nullptr);
    EXPECT_EQ(host.exit_status(), 0);
}

TEST_F(Commands, CancelUpdateRaisesTheFlagAndReturnsNull) {
    EXPECT_EQ(ok("cancel_update"), nullptr);
    // cancel_update only raises the flag; no update needs to be running.
    EXPECT_TRUE(state.cancel_requested());
}

TEST_F(Commands, RepairDeletesTheDefaultInstallDirectoryWhole) {
    const auto install_dir = data() / "client" / "stable";
    install_game(install_dir);
    write_file(install_dir / "extra" / "left-by-game.log", "x");
    write_file(settings_file(data()), "{}");
    EXPECT_EQ(ok("repair_install"), nullptr);
    // In the default folder under the data directory the whole tree goes, including files the game
    // left that the record never listed, while the settings file survives.
    EXPECT_FALSE(std::filesystem::exists(install_dir));
    EXPECT_TRUE(std::filesystem::exists(settings_file(data())));
    EXPECT_EQ(ok("get_state")["installed_version"], "");
    EXPECT_EQ(ok("repair_install"), nullptr); // nothing installed: nothing to do
}

TEST_F(Commands, RepairOfAChosenFolderKeepsWhatThePlayerPutThere) {
    const auto folder = dir / "Games";
    Settings settings;
    settings.install_dir = folder;
    state.replace_settings(settings);
    install_game(folder);
    write_file(folder / "saves" / "slot1.sav", "the player's");
    write_file(folder / "bin" / "mod.dll", "the player's too");
    write_file(folder / "data" / "deep" / "pack.bin", "installed");
    InstallState installed = load_install_state(folder);
    // The record now also lists a file two folders deep, so pruning of its emptied folders can be
    // checked.
    installed.files["data/deep/pack.bin"] = {"bb", 9, 1};
    installed.files["../outside"] = {"cc", 1, 1}; // a refused path deletes nothing
    save_install_state(folder, installed);
    write_file(dir / "outside", "not ours");

    // Only files named in the record are deleted, emptied folders are pruned and the record is
    // removed; the chosen folder and the player's own files, even beside the program in bin, stay.
    EXPECT_EQ(ok("repair_install"), nullptr);
    EXPECT_TRUE(std::filesystem::exists(folder / "saves" / "slot1.sav"));
    EXPECT_TRUE(std::filesystem::exists(folder / "bin" / "mod.dll"));
    EXPECT_TRUE(std::filesystem::exists(dir / "outside"));
    EXPECT_FALSE(std::filesystem::exists(folder / "bin" / "game"));
    EXPECT_FALSE(std::filesystem::exists(folder / "data")); // left empty, so pruned
    EXPECT_FALSE(std::filesystem::exists(install_state_file(folder)));
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    // Without an install state nothing at all is deleted.
    EXPECT_EQ(ok("repair_install"), nullptr);
    EXPECT_TRUE(std::filesystem::exists(folder / "saves" / "slot1.sav"));
}

// The fake game is a shell script; on Windows the demo game is launched in the end-to-end flow.
#ifndef _WIN32
TEST_F(Commands, LaunchGameWithDefaultSettings) {
    const auto install_dir = data() / "client" / "stable";
    const auto program = install_game(install_dir);
    // The game's command is the program, then --, then the launcher's three arguments; the game
    // runs in the install folder, and the config folder is created first.
    const json result = ok("launch_game");
    const std::string config_dir = (data() / "config" / "client" / "default").string();
    EXPECT_EQ(result["command"], json({program.string(), "--", "--config-dir=" + config_dir,
                                       "--profile=default", "--channel=stable"}));
    EXPECT_GT(result["pid"].get<unsigned long>(), 0u);
    EXPECT_EQ(wait_for_file(program.string() + ".args"),
              "--\n--config-dir=" + config_dir + "\n--profile=default\n--channel=stable\n");
    EXPECT_EQ(wait_for_file(program.string() + ".cwd"), install_dir.string() + "\n");
    EXPECT_TRUE(std::filesystem::is_directory(config_dir));
    EXPECT_EQ(host.exit_status(), 0); // close_on_launch is on by default
}

TEST_F(Commands, LaunchGameAppliesTheExtraArgumentRuleAndKeepsSpaces) {
    const auto program = install_game(data() / "client" / "stable");
    Settings settings;
    settings.profile = "my profile";
    settings.close_on_launch = false;
    // replace_settings skips save-time filtering, so the launch applies the rule itself:
    // --Lang=en, the empty --fps=, --a=b=c and the bare -- are dropped, and the rest keep their
    // order.
    settings.extra_args = {
        "--windowed", "--lang=en", "--Lang=en", "--fps=", "--a=b=c", "--", "--seed=12345"};
    state.replace_settings(settings);
    const json result = ok("launch_game");
    // The profile with a space names its config folder and stays one argument, --profile=my
    // profile.
    const std::string config_dir = (data() / "config" / "client" / "my profile").string();
    EXPECT_EQ(result["command"],
              json({program.string(), "--", "--config-dir=" + config_dir, "--profile=my profile",
                    "--channel=stable", "--windowed", "--lang=en", "--seed=12345"}));
    EXPECT_EQ(wait_for_file(program.string() + ".args"),
              "--\n--config-dir=" + config_dir +
                  "\n--profile=my profile\n--channel=stable\n"
                  "--windowed\n--lang=en\n--seed=12345\n");
    // close_on_launch is off, so the host is not asked to exit.
    EXPECT_FALSE(host.exit_status());
}
#endif

TEST_F(Commands, LaunchGameFailures) {
    const auto install_dir = data() / "client" / "stable";
    // Before anything is installed there is no record, so the refusal is about installing, not
    // about a missing file.
    EXPECT_EQ(error_message("launch_game"), "no game is installed yet \u2014 run the update first");

    const auto program = install_game(install_dir);
    std::filesystem::remove(program);
    EXPECT_EQ(error_message("launch_game"), "the game executable is missing: " + program.string());
    // The profile's config folder is created even though the start then fails.
    EXPECT_TRUE(std::filesystem::is_directory(data() / "config" / "client" / "default"));

    std::filesystem::create_directories(program); // a directory is not a program either
    EXPECT_EQ(error_message("launch_game"), "the game executable is missing: " + program.string());

    InstallState escaping = load_install_state(install_dir);
    escaping.entry_point = "../../bin/sh";
    save_install_state(install_dir, escaping);
    // An entry point that leaves the install folder counts as no game at all, not as a missing
    // file.
    EXPECT_EQ(error_message("launch_game"), "no game is installed yet \u2014 run the update first");

    install_game(install_dir);
    std::filesystem::remove(
        install_state_file(install_dir)); // the program is there, the record is not
    EXPECT_EQ(error_message("launch_game"), "no game is installed yet \u2014 run the update first");
    // No failed start asks the host to exit.
    EXPECT_FALSE(host.exit_status());
}

TEST_F(Commands, OpenFolderCreatesAMissingDirectory) {
    const auto folder = dir / "not" / "there";
#ifdef _WIN32
    // Explorer would open a window that stays open after the test; the folder is only recorded.
    test::RecordingDesktop desktop;
    RecordingHost recording(desktop);
    const auto outcome =
        dispatch(state, recording, "open_folder", json({{"path", folder.string()}}).dump());
#else
    const auto outcome = run("open_folder", json({{"path", folder.string()}}).dump());
#endif
    // The folder is created whether or not a file manager can then be started.
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Whether a file manager can be started depends on the desktop; a failure names the path.
    if (!outcome.ok) {
        EXPECT_EQ(outcome.value["message"].get<std::string>().rfind(
                      "io error at " + folder.string() + ": ", 0),
                  0u);
    }
}

// Programs and folders go through the host's desktop, whichever front end it is.
TEST_F(Commands, GameStartAndFolderGoThroughTheHostsDesktop) {
    test::RecordingDesktop desktop;
    RecordingHost recording(desktop);
    const auto install_dir = data() / "client" / "stable";
    const auto program = install_game(install_dir);
    const auto folder = dir / "shown";

    const auto opened =
        dispatch(state, recording, "open_folder", json({{"path", folder.string()}}).dump());
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    // The desktop records the folder exactly as it was passed in the arguments.
    EXPECT_EQ(desktop.opened(), std::vector<std::filesystem::path>{folder});

    const auto launched = dispatch(state, recording, "launch_game", "{}");
    ASSERT_TRUE(launched.ok) << launched.value.dump();
    // The recording desktop receives the program and its arguments, starting with --, and its
    // start reports pid 1; the script never runs, so it leaves no .args file.
    const auto started = desktop.started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first, program);
    EXPECT_EQ(started[0].second.front(), "--");
    EXPECT_EQ(launched.value["pid"], 1);
    EXPECT_FALSE(std::filesystem::exists(program.string() + ".args")); // nothing really ran
}

} // namespace
} // namespace brimvale
