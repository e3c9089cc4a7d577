/*
 * Integration tests for the move_install command, run through dispatch on a real AppState kept in
 * a temporary folder, with a host that records events. Each test installs a small three-file game
 * into the channel folder data/client/stable, asks for a move, and checks the result. On success,
 * expect_moved_to checks the files, settings, install records, executable bit and progress phases
 * at the target. The tests also cover copying across file systems, cancelling mid-copy, symbolic
 * links, reusing a target that holds the same release, and refusals that must leave everything
 * unchanged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/app/commands.hpp"
#include "core/app/operations.hpp"
#include "core/model/paths.hpp"
#include "core/platform/volume.hpp"
#include "core/transfer/http.hpp"
#include "support/capabilities.hpp"
#include "support/installed_game.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

using ReactingHost = test::ProgressReactingHost;

// Three tracked files, which is why verify reports checked as 3; a.pak is 2 << 20 = 2,097,152
// bytes.
const std::map<std::string, std::string> game = {
    {"bin/game", "#!/bin/sh\necho game\n"},
    {"data/a.pak", std::string(2 << 20, 'a')},
    {"data/deep/b.pak", std::string(5000, 'b')},
};

// A folder on another file system than the test's temporary folder, when the machine has one:
// /dev/shm is a tmpfs on Linux.
class OtherFileSystemDir {
public:
    // path_ stays empty unless mkdtemp succeeds and both file system ids are known and differ; on
    // Windows it always stays empty, so the caller skips.
    explicit OtherFileSystemDir(const std::filesystem::path& near) {
#ifndef _WIN32
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer.
        std::string pattern = "/dev/shm/brimvale-test-XXXXXX";
        const auto here = platform::file_system_id(near);
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        path_ = pattern;
        const auto there = platform::file_system_id(path_);
        // An unknown id counts as no proof of a different file system, so the folder is removed
        // and the cross file system test skips instead of running on one file system.
        if (!here || !there || *here == *there) {
            std::filesystem::remove_all(path_);
            path_.clear();
        }
#else
        static_cast<void>(near);
#endif
    }
    ~OtherFileSystemDir() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::filesystem::path& path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};

// Members are destroyed in reverse order, so host and state go before dir deletes the temporary
// folder they point into.
class MoveInstall : public ::testing::Test {
protected:
    MoveInstall() {
        Settings settings;
        settings.server_url = "http://127.0.0.1:9";
        // No install_dir is set, so the game lives in old_dir(); refusal tests rely on install_dir
        // staying nullopt.
        state = std::make_unique<AppState>(dir / "data", std::make_shared<HttpClient>(), settings);
        ensure_working_dirs(state->data_dir());
    }

    std::filesystem::path old_dir() const { return state->data_dir() / "client" / "stable"; }
    CommandOutcome move(const std::filesystem::path& to) {
        return dispatch(*state, host, "move_install", json({{"to", to.string()}}).dump());
    }
    json verify() {
        const auto outcome = dispatch(*state, host, "verify_install", "{}");
        EXPECT_TRUE(outcome.ok) << outcome.value.dump();
        // The reply is dumped and parsed again so that callers get a plain json value to index and
        // compare.
        return json::parse(outcome.value.dump());
    }
    // The game is complete and intact in `to`, recorded there, and in force.
    void expect_moved_to(const std::filesystem::path& to) {
        const auto view = build_state_view(*state);
        EXPECT_EQ(state->settings().install_dir, to);
        EXPECT_EQ(view.installed_version, "1.0.0");
        for (const auto& [path, content] : game) {
            EXPECT_EQ(read_file(to / path), content) << path;
        }
        EXPECT_EQ(verify().dump(), json::parse(R"({"version":"1.0.0","checked":3,"damaged":[],)"
                                               R"("missing":[]})")
                                       .dump());
        // The records vouch for the files as they are: the quick check of the next update holds.
        const InstallState moved = load_install_state(to);
        // Size and mtime on disk must match the records at the target; if they did not, the
        // records would no longer vouch for the moved files.
        for (const auto& [path, tracked] : moved.files) {
            const auto meta = platform::file_metadata(to / path);
            EXPECT_EQ(meta->size, tracked.size) << path;
            EXPECT_EQ(meta->mtime, tracked.mtime) << path;
        }
#ifndef _WIN32
        struct stat info {};
        ::stat((to / "bin/game").c_str(), &info);
        EXPECT_TRUE(info.st_mode & S_IXUSR) << "the executable stays executable";
#endif
        // Progress events gathered over the whole test are checked, so a move phase reported in an
        // earlier round also counts.
        std::set<std::string> phases;
        for (const auto& event : host.events_named(progress_event)) {
            phases.insert(event.payload["phase"]);
        }
        EXPECT_TRUE(phases.contains("move"));
    }
    void install() {
        test::install_game(old_dir(), game);
        // The owner exec bit is added here so that expect_moved_to can check it survives the move.
        std::filesystem::permissions(old_dir() / "bin/game", std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
    }

    TempDir dir;
    std::unique_ptr<AppState> state;
    ReactingHost host;
};

TEST_F(MoveInstall, OnTheSameFileSystemTheFolderIsRenamed) {
    // Both rounds share one fixture, so each round ends by resetting the settings back to the
    // channel folder.
    for (const bool target_exists : {false, true}) {
        SCOPED_TRACE(target_exists ? "an empty folder" : "a new folder");
        install();
        // Stored with the system's own separators.
        const auto to =
            (dir / (target_exists ? "empty" : "new/games") / "brimvale").lexically_normal();
        if (target_exists) {
            std::filesystem::create_directories(to);
        }
        // A trailing slash names the same folder.
        const auto outcome =
            dispatch(*state, host, "move_install",
                     json({{"to", to.string() + (target_exists ? "/" : "")}}).dump());
        ASSERT_TRUE(outcome.ok) << outcome.value.dump();
        EXPECT_EQ(outcome.value["install_dir"], to.string());
        EXPECT_EQ(outcome.value["settings"]["install_dir"], to.string());
        expect_moved_to(to);
        EXPECT_FALSE(std::filesystem::exists(old_dir())) << "renamed, not copied";
        // Back to the channel's folder for the next round.
        Settings settings;
        settings.server_url = "http://127.0.0.1:9";
        // Settings without install_dir point the game back at old_dir(), where install() puts it
        // again in the next round.
        state->replace_settings(settings);
    }
}

TEST_F(MoveInstall, ThePlayersOwnFilesStayInTheOldFolder) {
    install();
    // An untracked file inside the old folder belongs to the player and must not travel with the
    // game.
    write_file(old_dir() / "saves/slot1.sav", "mine");
    const auto to = dir / "elsewhere";
    const auto outcome = move(to);
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    expect_moved_to(to);
    EXPECT_EQ(read_file(old_dir() / "saves/slot1.sav"), "mine");
    EXPECT_FALSE(std::filesystem::exists(to / "saves"));
    // Only the save and its folder may remain: every game file and record has left the old folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(old_dir())) {
        const auto rel = std::filesystem::relative(entry.path(), old_dir()).generic_string();
        EXPECT_TRUE(rel == "saves" || rel == "saves/slot1.sav") << rel << " was left behind";
    }
}

TEST_F(MoveInstall, AcrossFileSystemsTheGameIsCopiedAndTheOldFolderGoes) {
    // Skips unless a folder on a different file system could be made.
    const OtherFileSystemDir other(dir.path());
    if (other.path().empty()) {
        GTEST_SKIP() << "no folder on another file system here (/dev/shm is not a tmpfs)";
    }
    install();
    const auto to = other.path() / "brimvale";
    const auto outcome = move(to);
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    expect_moved_to(to);
    EXPECT_FALSE(std::filesystem::exists(old_dir()));
}

TEST_F(MoveInstall, ACancelWhileCopyingLeavesTheGameWhereItWas) {
    install();
    // An untracked file keeps the old folder from being renamed whole, so the move copies file by
    // file and reports progress per file.
    write_file(old_dir() / "mine.txt", "keeps this a copy");
    const auto to = dir / "target";
    // Cancelling when a.pak is reported stops the copy partway, after the target has been started.
    host.on_progress = [&](const json& event) {
        if (event["file"] == "data/a.pak") {
            cancel_update(*state);
        }
    };
    const auto outcome = move(to);
    EXPECT_EQ(outcome.value.dump(), R"({"kind":"error","message":"cancelled"})");
    EXPECT_FALSE(std::filesystem::exists(to)) << "what was copied is gone";
    EXPECT_EQ(state->settings().install_dir, std::nullopt);
    host.on_progress = {};
    // Each verify() call is its own dispatch; together they show that the old install is still
    // complete.
    EXPECT_EQ(verify()["missing"].size() + verify()["damaged"].size(), 0u);
}

#ifndef _WIN32
// The symbolic link points outside the install at a file with the same 5000-byte size, so a size
// check alone cannot tell it from the real file.
TEST_F(MoveInstall, ALinkInPlaceOfAFileIsNeverFollowed) {
    install();
    write_file(old_dir() / "mine.txt", "makes the move a copy");
    write_file(dir / "secret", std::string(5000, 'b'));
    std::filesystem::remove(old_dir() / "data/deep/b.pak");
    std::filesystem::create_symlink(dir / "secret", old_dir() / "data/deep/b.pak");
    const auto to = dir / "target";
    const auto outcome = move(to);
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    // symlink_status does not follow links, so this proves that neither a link nor a file was
    // created at the target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(to / "data/deep/b.pak")));
    // With no record for it, the file is treated as absent at the target.
    EXPECT_EQ(load_install_state(to).files.count("data/deep/b.pak"), 0u)
        << "not vouched for: the next check installs it";
    EXPECT_TRUE(std::filesystem::is_symlink(old_dir() / "data/deep/b.pak")) << "left alone";
    // The link's target outside the install keeps its content.
    EXPECT_EQ(read_file(dir / "secret"), std::string(5000, 'b'));
}
#endif

// The target is prefilled with identical files and records copied from the old folder.
TEST_F(MoveInstall, ATargetHoldingTheSameReleaseIsCheckedAndUsed) {
    install();
    const auto to = dir / "copy";
    for (const auto& [path, content] : game) {
        write_file(to / path, content);
    }
    std::filesystem::permissions(to / "bin/game", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    InstallState there = load_install_state(old_dir());
    for (auto& [path, tracked] : there.files) {
        // Only mtime is rewritten to the target files' own, so the copied records pass the quick
        // size and mtime check there.
        tracked.mtime = platform::file_metadata(to / path)->mtime;
    }
    save_install_state(to, there);

    // Damaged, it is refused, and nothing changes.
    write_file(to / "data/deep/b.pak", std::string(5000, 'x'));
    const auto refused = move(to);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["message"],
              "cannot move the game to " + to.string() +
                  ": it holds release 1.0.0, but 1 of its files are damaged or missing");
    EXPECT_TRUE(std::filesystem::exists(old_dir() / "data/a.pak"));

    // Once the content is restored, the existing copy is accepted and the old folder is removed,
    // as in a move.
    write_file(to / "data/deep/b.pak", std::string(5000, 'b'));
    const auto outcome = move(to);
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    EXPECT_EQ(state->settings().install_dir, to);
    EXPECT_FALSE(std::filesystem::exists(old_dir()));
}

TEST_F(MoveInstall, Refusals) {
    // Messages show paths in their native string form.
    const auto display = [](const std::filesystem::path& path) { return path.string(); };
    struct Case {
        std::string name;
        std::function<std::filesystem::path()> prepare; // gives the target
        std::string message;
    };
    // in_old is never created, so the inside-install refusal must come from comparing paths, not
    // from looking on disk.
    const auto in_old = old_dir() / "data" / "sub";
    const auto not_empty = dir / "full";
    const auto a_file = dir / "file";
    const std::vector<Case> cases = {
        {"the same folder", [&] { return old_dir(); },
         "the game is already in " + display(old_dir())},
        {"inside the install", [&] { return in_old; },
         "cannot move the game into a folder inside it: " + display(in_old)},
        {"holding the install", [&] { return state->data_dir() / "client"; },
         "cannot move the game into a folder that holds it: " +
             display(state->data_dir() / "client")},
        {"not empty",
         [&] {
             write_file(not_empty / "other.txt", "x");
             return not_empty;
         },
         "cannot move the game to " + display(not_empty) +
             ": the folder is not empty; choose an empty or a new folder"},
        {"a file",
         [&] {
             write_file(a_file, "x");
             return a_file;
         },
         "cannot move the game to " + display(a_file) + ": it is not a folder"},
    };
    // Installation happens after the table is built; each prepare lambda only runs inside the
    // loop.
    install();
    const auto before = load_install_state(old_dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = move(c.prepare());
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.value.dump(), json({{"kind", "error"}, {"message", c.message}}).dump());
        EXPECT_EQ(state->settings().install_dir, std::nullopt);
        // A refusal must not touch the old folder's records.
        EXPECT_EQ(load_install_state(old_dir()), before);
        EXPECT_FALSE(std::filesystem::exists(in_old));
    }
    // A refused non-empty target keeps its contents.
    EXPECT_EQ(read_file(not_empty / "other.txt"), "x");

    // With the old folder gone there is nothing to move, and the target must not be created.
    std::filesystem::remove_all(old_dir());
    const auto nothing = move(dir / "anywhere");
    EXPECT_EQ(nothing.value["message"], "no game is installed in " + display(old_dir()));
    EXPECT_FALSE(std::filesystem::exists(dir / "anywhere"));

    // A to that is not a string is rejected at argument parsing; the value is a plain string, not
    // an error object.
    const auto bad = dispatch(*state, host, "move_install", R"({"to": 5})");
    EXPECT_EQ(bad.value, "invalid args `to` for command `move_install`: invalid type: expected a "
                         "string");
    {
        // While this guard is held, a move is refused as busy; the guard is released at the end of
        // the block.
        const BusyGuard update = BusyGuard::acquire(*state);
        EXPECT_EQ(move(dir / "x").value["message"], "an update is already running");
    }
}

} // namespace
} // namespace brimvale
