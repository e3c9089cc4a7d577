/*
 * Runs the verify_install command through dispatch against an installed game in a temporary data
 * folder, and checks its JSON report, its progress events, the busy guard and cancelling. Each
 * fixture test builds an AppState whose server address is unreachable, so every result comes from
 * the files on disk alone. The damage cases reinstall the game and alter data/b.pak in one way
 * each. They then compare which paths the report lists as damaged or missing. A last test drives
 * check_update and apply_update against a local release server to show that the deep flag makes a
 * single check hash contents that the quick check passes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/app/commands.hpp"
#include "core/app/operations.hpp"
#include "core/model/paths.hpp"
#include "core/transfer/http.hpp"
#include "support/capabilities.hpp"
#include "support/installed_game.hpp"
#include "support/recording_host.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using nlohmann::json;
using test::TempDir;
using test::write_file;

using ReactingHost = test::ProgressReactingHost;

// An installed game and no server at all: the backend's address leads nowhere.
class VerifyInstall : public ::testing::Test {
protected:
    // The working folders must exist before any command runs, so ensure_working_dirs makes them
    // under the state's data folder, which install_dir also builds on.
    VerifyInstall() {
        Settings settings;
        settings.server_url = "http://127.0.0.1:9";
        state = std::make_unique<AppState>(dir / "data", std::make_shared<HttpClient>(), settings);
        ensure_working_dirs(state->data_dir());
    }

    // The stable channel's client folder: install, NothingInstalled and every damage case work
    // inside it.
    std::filesystem::path install_dir() const { return state->data_dir() / "client" / "stable"; }
    // Dispatches a named command with JSON text arguments, an empty object by default, through the
    // fixture's host, whose recorded events and on_progress hook the tests read and set.
    CommandOutcome run(std::string_view command, std::string_view args = "{}") {
        return dispatch(*state, host, command, args);
    }
    // Four tracked files: a.pak is 3 << 20 = 3,145,728 bytes and b.pak is the file the damage
    // cases alter.
    void install() {
        test::install_game(install_dir(), {{"bin/game", "#!/bin/sh\n"},
                                           {"data/a.pak", std::string(3 << 20, 'a')},
                                           {"data/b.pak", std::string(5000, 'b')},
                                           {"readme", "hello"}});
    }

    TempDir dir;
    std::unique_ptr<AppState> state;
    ReactingHost host;
};

TEST_F(VerifyInstall, ACleanInstallWithItsProgress) {
    install();
    // A clean install reports version 1.0.0, all four files checked, and empty damaged and missing
    // lists.
    const auto outcome = run("verify_install");
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    EXPECT_EQ(outcome.value.dump(), R"({"version":"1.0.0","checked":4,"damaged":[],"missing":[]})");

    const auto events = host.events_named(progress_event);
    // The count is only bounded below: four files give at least four events.
    ASSERT_GE(events.size(), 4u);
    // 10 bytes of script, 3,145,728 + 5,000 bytes of packs and 5 of readme make 3,150,743.
    const std::uint64_t total = 10 + (3 << 20) + 5000 + 5;
    std::uint64_t last = 0;
    // Every event carries the same phase, file count and byte total, and bytes_done may stay level
    // but must not drop.
    for (const auto& event : events) {
        EXPECT_EQ(event.payload["phase"], "verify");
        EXPECT_EQ(event.payload["total"], 4);
        EXPECT_EQ(event.payload["bytes_total"], total);
        EXPECT_GE(event.payload["bytes_done"].get<std::uint64_t>(), last) << "never backwards";
        last = event.payload["bytes_done"];
    }
    // The last event names readme as the fourth file, with all bytes done and percent at exactly
    // 100.0. Comparing payload_text also fixes key order and number formatting.
    EXPECT_EQ(events.back().payload_text,
              R"({"phase":"verify","file":"readme","index":4,"total":4,"bytes_done":)" +
                  std::to_string(total) + R"(,"bytes_total":)" + std::to_string(total) +
                  R"(,"percent":100.0})");
    // A clean run logs nothing.
    EXPECT_TRUE(host.events_named(log_event).empty());
}

TEST_F(VerifyInstall, NothingInstalled) {
    // A missing install folder and an empty one both give a null version and zero files checked,
    // and neither is an error.
    for (const bool folder_exists : {false, true}) {
        if (folder_exists) {
            std::filesystem::create_directories(install_dir());
        }
        const auto outcome = run("verify_install");
        ASSERT_TRUE(outcome.ok) << outcome.value.dump();
        EXPECT_EQ(outcome.value.dump(),
                  R"({"version":null,"checked":0,"damaged":[],"missing":[]})");
    }
}

// What stands in a tracked file's place, and what the check makes of it.
struct Damage {
    std::string name;
    // Alters the tracked file in place; spare is a path under the temporary directory where cases
    // that need a second location put the real content.
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& spare)>
        do_it;
    bool damaged; // else missing
};

TEST_F(VerifyInstall, DamagedAndMissingFiles) {
    const std::vector<Damage> cases = {
        {"same size and time, other content",
         [](const auto& file, const auto&) {
             // Keeping the old timestamp and size leaves only the content changed, so a damaged
             // result shows that verify reads the bytes rather than trusting size and time.
             const auto stamp = std::filesystem::last_write_time(file);
             write_file(file, std::string(5000, 'c'));
             std::filesystem::last_write_time(file, stamp);
         },
         true},
        {"another size", [](const auto& file, const auto&) { write_file(file, "short"); }, true},
        {"removed", [](const auto& file, const auto&) { std::filesystem::remove(file); }, false},
        {"its folder removed",
         [](const auto& file, const auto&) { std::filesystem::remove_all(file.parent_path()); },
         false},
        {"a folder in its place",
         [](const auto& file, const auto&) {
             // Only b.pak's own path becomes a folder and a.pak beside it is untouched, which is
             // why this name is kept out of folder_case.
             std::filesystem::remove(file);
             std::filesystem::create_directories(file / "inner");
         },
         true},
#ifndef _WIN32
        {"a link to the right content",
         [](const auto& file, const auto& spare) {
             // The link points at the moved original, so content read through it would match; the
             // case still expects damaged, so a link is not taken as the file.
             std::filesystem::rename(file, spare);
             std::filesystem::create_symlink(spare, file);
         },
         true},
        {"a FIFO (never opened, so nothing blocks)",
         [](const auto& file, const auto&) {
             std::filesystem::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         true},
        {"a link in place of its folder",
         [](const auto& file, const auto& spare) {
             // The whole data folder moves under spare and a link takes its name, so a.pak and
             // b.pak are both reached through a link and both count as damaged.
             std::filesystem::create_directories(spare);
             std::filesystem::rename(file.parent_path(), spare / "moved");
             std::filesystem::create_symlink(spare / "moved", file.parent_path());
         },
         true},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh install and an empty spare path, because earlier cases
        // leave renamed folders and links behind.
        std::filesystem::remove_all(install_dir());
        std::filesystem::remove_all(dir / "spare");
        install();
        c.do_it(install_dir() / "data/b.pak", dir / "spare");
        const auto outcome = run("verify_install");
        ASSERT_TRUE(outcome.ok) << outcome.value.dump();
        const json report = json::parse(outcome.value.dump());
        // data/a.pak shares b.pak's folder: a folder made a link or removed takes it along.
        const bool folder_case =
            c.name.find("folder") != std::string::npos && c.name != "a folder in its place";
        const json both = json::array({"data/a.pak", "data/b.pak"});
        const json one = json::array({"data/b.pak"});
        EXPECT_EQ(report["damaged"], c.damaged ? (folder_case ? both : one) : json::array());
        EXPECT_EQ(report["missing"], c.damaged ? json::array() : (folder_case ? both : one));
        // checked counts the tracked files still present, whether damaged or intact.
        EXPECT_EQ(report["checked"], 4 - report["missing"].size());
    }
}

TEST_F(VerifyInstall, HoldsTheBusyGuardAndStopsAtACancel) {
    install();
    {
        // While the guard is held elsewhere, verify_install fails with the busy message.
        const BusyGuard update = BusyGuard::acquire(*state);
        const auto busy = run("verify_install");
        EXPECT_FALSE(busy.ok);
        EXPECT_EQ(busy.value["message"], "an update is already running");
    }
    // The first progress event requests a cancel, so the run stops partway and reports a plain
    // cancelled error.
    host.on_progress = [&](const json&) { cancel_update(*state); };
    const auto cancelled = run("verify_install");
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.value.dump(), R"({"kind":"error","message":"cancelled"})");
    EXPECT_FALSE(state->busy()) << "the guard is given back";

    host.on_progress = {};
    EXPECT_TRUE(run("verify_install").ok) << "a cancel does not outlive its run";
}

// check_update's optional `deep` hashes every file for one check, whatever the setting says.
TEST(CheckUpdateDeep, HashesEveryFileForOneCheck) {
    // Publishes release 1.0.0 with one 100-byte file, then checks and applies it, so the file
    // below exists in the stable folder.
    TempDir dir;
    test::ReleaseServer server;
    test::ManifestBuilder(server, "1.0.0").file("a", std::string(100, 'a')).publish();
    Settings settings;
    settings.server_url = server.origin();
    AppState state(dir / "data", std::make_shared<HttpClient>(), settings);
    ensure_working_dirs(state.data_dir());
    test::RecordingHost host;
    host.resource_dir_ = BRIMVALE_BIN_DIR;
    ASSERT_TRUE(dispatch(state, host, "check_update", "{}").ok);
    ASSERT_TRUE(dispatch(state, host, "apply_update", "{}").ok);
    const auto file = state.data_dir() / "client" / "stable" / "a";
    // The content is rewritten at the same length and the old timestamp is put back, leaving size
    // and time as the manifest recorded them.
    const auto stamp = std::filesystem::last_write_time(file);
    write_file(file, std::string(100, 'b'));
    std::filesystem::last_write_time(file, stamp);

    // Returns how many actions one check_update proposes, and fails the test if the call is not
    // ok.
    const auto actions = [&](std::string_view args) {
        const auto outcome = dispatch(state, host, "check_update", args);
        EXPECT_TRUE(outcome.ok) << outcome.value.dump();
        return outcome.value["actions"].size();
    };
    EXPECT_EQ(actions("{}"), 0u) << "the quick check trusts size and time";
    EXPECT_EQ(actions(R"({"deep": false})"), 0u);
    EXPECT_EQ(actions(R"({"deep": true})"), 1u);
    // An unknown key is ignored and the check stays quick.
    EXPECT_EQ(actions(R"({"other": 1})"), 0u);
}

} // namespace
} // namespace brimvale
