/*
 * Runs the launcher's commands against a local release server and checks that install, update,
 * check, repair and launch stay inside the install folder, whatever links, FIFOs, device links,
 * swapped folders or player files sit there. The InstallBoundary fixture builds an AppState over a
 * temporary data folder, points it at the ReleaseServer, and plants files in an "outside" folder
 * that no command may change. Each test publishes manifests through ManifestBuilder and calls
 * check_update, then apply_update or repair_install through dispatch. It asserts on the error
 * text, the files on disk, the saved install state and snapshots of outside taken before and
 * after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include "core/app/commands.hpp"
#include "core/app/operations.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/process.hpp"
#include "core/platform/text.hpp"
#include "core/transfer/download.hpp"
#include "core/transfer/http.hpp"
#include "core/update/update_run.hpp"
#include "support/capabilities.hpp"
#include "support/eventually.hpp"
#include "support/random_bytes.hpp"
#include "support/recording_host.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"

// The install folder is a hard boundary: whatever the disk holds (links, FIFOs, other people's
// files), an update, a check or a repair writes, deletes and reads nothing outside it.
namespace brimvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ManifestBuilder;
using test::read_file;
using test::ReleaseServer;
using test::TempDir;
using test::write_file;

// Everything below `root` as text (entry type, content or its digest for a larger file, link
// target), links not followed: two equal snapshots mean nothing there changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are paths relative to `root`; the map's ordering makes two snapshots compare equal only
    // when the same entries hold the same descriptions.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Iteration stops at the first error instead of throwing, so a folder that vanishes mid-walk
    // yields a partial snapshot rather than an exception.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto rel = it->path().lexically_relative(root).string();
        const auto status = it->symlink_status();
        // symlink_status, not status, so a link is recorded by its target text and never entered
        // or read through.
        if (fs::is_symlink(status)) {
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            out[rel] = "dir";
        } else if (fs::is_regular_file(status)) {
            // Content up to 1024 bytes is stored as is, so a failing comparison shows the text; a
            // larger file, such as the 4 MiB test blobs, is stored by digest to keep the maps
            // small.
            const std::string content = read_file(it->path());
            out[rel] = content.size() <= 1024 ? "file:" + content : "sha256:" + sha256_hex(content);
        } else {
            // FIFOs, sockets and devices are only recorded as present, never opened, so a snapshot
            // cannot block on them.
            out[rel] = "other";
        }
    }
    return out;
}

// A host that can act on the events it sees.
class ReactingHost : public test::RecordingHost {
public:
    // Set by a test to react in the middle of a run, such as starting a folder swapper or filling
    // the disk; it runs after the event is recorded, on the thread that emits it.
    std::function<void(std::string_view, const std::string&)> on_event;
    void emit(std::string_view event, const std::string& payload_json) override {
        RecordingHost::emit(event, payload_json);
        if (on_event) {
            on_event(event, payload_json);
        }
    }
};

// Members are built in declaration order, so `dir` and `server` exist before the constructor body
// uses them; `host` is declared after `state` and is handed to each dispatch.
class InstallBoundary : public ::testing::Test {
protected:
    InstallBoundary() {
        // Every manifest ManifestBuilder publishes is served from this origin, so check_update in
        // each test reads the test's own releases.
        settings.server_url = server.origin();
        // The data folder sits inside the temporary dir, so the default install folder (derived
        // from it by install_dir_for) is inside it too and is removed with it.
        state = std::make_unique<AppState>(dir / "data", std::make_shared<HttpClient>(), settings);
        ensure_working_dirs(state->data_dir());
        // The launcher's resources are taken from the build's binary folder.
        host.resource_dir_ = BRIMVALE_BIN_DIR;
        // Two files outside: `sub` is the target for linked folders and `x` for linked files;
        // every boundary test compares snapshots of this tree.
        write_file(outside() / "sub" / "precious.txt", "not the launcher's");
        write_file(outside() / "x", "outside x");
    }

    // A folder the launcher must never change.
    fs::path outside() const { return dir / "outside"; }
    // Recomputed on each call from the current settings, so after choose_folder or
    // replace_settings it names the new folder.
    fs::path install_dir() const { return install_dir_for(state->data_dir(), state->settings()); }
    // Keeps the fixture's own `settings` in step with the state, so later edits such as
    // deep_verify start from the chosen folder.
    void choose_folder(const fs::path& folder) {
        settings.install_dir = folder;
        state->replace_settings(settings);
    }

    // Every command here takes an empty JSON object as its arguments.
    CommandOutcome run(std::string_view command) { return dispatch(*state, host, command, "{}"); }
    json check() {
        const auto outcome = run("check_update");
        EXPECT_TRUE(outcome.ok) << outcome.value.dump();
        // Parsed again from its text, giving a plain json the test can index even when
        // outcome.value is of another json type.
        return json::parse(outcome.value.dump());
    }
    std::string error_of(std::string_view command) {
        const auto outcome = run(command);
        EXPECT_FALSE(outcome.ok) << command;
        // A failure normally carries {"message": ...}; any other value is returned as its JSON
        // text so the comparison still shows what came back.
        return outcome.value.is_object() ? outcome.value["message"].get<std::string>()
                                         : outcome.value.dump();
    }
    // ASSERT only ends this helper, not the calling test; the test goes on and its later
    // expectations report the state left behind.
    void ok(std::string_view command) {
        const auto outcome = run(command);
        ASSERT_TRUE(outcome.ok) << command << ": " << outcome.value.dump();
    }
    // Checks and applies the release `build` describes.
    void install(ManifestBuilder& build) {
        // check_update runs before apply_update, as every test here does before its apply_update.
        build.publish();
        check();
        ok("apply_update");
    }
    // Every tracked file is a regular file with the manifest's digest.
    void expect_tracked_files_right(const ManifestBuilder& build) {
        // Read once before the loop; `at` throws if a manifest path is missing from the saved
        // state, which fails the test.
        const InstallState installed = load_install_state(install_dir());
        for (const auto& file : build.doc()["files"]) {
            const fs::path at = install_dir() / file["path"].get<std::string>();
            // symlink_status rejects a link even when it points to a file with the right content
            // elsewhere.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at))) << at;
            EXPECT_EQ(hash_file(at), file["sha256"]) << at;
            // The saved state must record the same digest as the disk holds, so a later check sees
            // the file as current.
            EXPECT_EQ(installed.files.at(file["path"]).sha256, file["sha256"]);
        }
    }

    TempDir dir;
    ReleaseServer server;
    Settings settings;
    std::unique_ptr<AppState> state;
    ReactingHost host;
};

// Each case plants one link in a fresh install folder, publishes the same two-file release, and
// expects either a clean install that replaces the link or a refusal naming the linked folder.
TEST_F(InstallBoundary, LinksInsideTheInstallFolderAreNeverFollowed) {
    if (!test::can_make_symlinks()) {
        GTEST_SKIP() << "needs symbolic links the test makes itself, which Wine cannot make";
    }
    const fs::path in = install_dir();
    struct Case {
        std::string what;
        std::function<void()> plant;
        std::string files; // "ok" when the update must complete
    };
    // A linked folder where files go is refused outright; a link in place of a file, a temporary,
    // the state file's temporary or the lock file is replaced or removed as an entry and never
    // written through.
    const std::vector<Case> cases = {
        {"a linked folder where files go",
         [&] {
             fs::remove(in / "data");
             fs::create_directory_symlink(outside() / "sub", in / "data");
         },
         "io error at " + (in / "data").string() + ": is a symbolic link"},
        {"a link where a file goes",
         [&] { fs::create_symlink(outside() / "x", in / "data/x.pak"); }, "ok"},
        {"a link at the temporary name",
         [&] { fs::create_symlink(outside() / "x", in / "data/x.pak.brimvaletmp"); }, "ok"},
        {"a link at the state file's temporary",
         [&] { fs::create_symlink(outside() / "x", in / ".brimvale-install.json.tmp"); }, "ok"},
        {"a link at the lock file",
         [&] { fs::create_symlink(outside() / "x", in / ".brimvale-install.lock"); }, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts every case from an empty install folder so a link planted by an earlier case
        // cannot affect this one.
        fs::remove_all(in);
        fs::create_directories(in / "data");
        c.plant();
        // Taken after planting, so only changes the update makes outside are caught.
        const auto before = snapshot(outside());
        ManifestBuilder build(server, "1.0.0");
        build.file("data/x.pak", "new x").file("data/y.pak", "new y");
        build.publish();
        check();
        if (c.files == "ok") {
            ok("apply_update");
            expect_tracked_files_right(build);
        } else {
            EXPECT_EQ(error_of("apply_update"), c.files);
        }
        // Whether the run succeeded or failed, the outside tree must be exactly as before.
        EXPECT_EQ(snapshot(outside()), before);
    }
}

// After version 1 is installed, `data` is swapped for a link to an outside folder holding
// identical copies, so following the link would find a current file to patch and a file to remove.
TEST_F(InstallBoundary, RemovalsAndPatchesDoNotReachThroughALinkedFolder) {
    if (!test::can_make_symlinks()) {
        GTEST_SKIP() << "needs symbolic links the test makes itself, which Wine cannot make";
    }
    // 20,000 shared bytes plus a differing tail give the release a patch from v1 to v2 as well as
    // a full file.
    const std::string v1 = std::string(20'000, 'p') + "one";
    const std::string v2 = std::string(20'000, 'p') + "two";
    ManifestBuilder first(server, "1.0.0");
    first.file("data/x", v1).file("data/gone", "dropped later");
    install(first);
    // The folder is swapped for a link to an outside folder holding files of the same names.
    fs::remove_all(install_dir() / "data");
    write_file(outside() / "sub" / "x", v1);
    write_file(outside() / "sub" / "gone", "dropped later");
    fs::create_directory_symlink(outside() / "sub", install_dir() / "data");
    const auto before = snapshot(outside());

    ManifestBuilder second(server, "2.0.0");
    second.file("data/x", v2).patch("data/x", v1, v2);
    second.publish();
    // Planning sees the linked folder as not holding the installed file, so it plans a full
    // download rather than the patch, yet still lists the dropped file.
    const json plan = check();
    EXPECT_EQ(plan["actions"][0]["kind"], "full") << "a file behind a link is not current";
    EXPECT_EQ(plan["removed"], json({"data/gone"}));
    // Apply refuses at the linked folder before removing `gone` or patching `x` through it, which
    // the snapshot comparison below confirms.
    EXPECT_EQ(error_of("apply_update"),
              "io error at " + (install_dir() / "data").string() + ": is a symbolic link");
    EXPECT_EQ(snapshot(outside()), before);
}

#ifndef _WIN32 // the links are made and swapped in with POSIX calls
// While a patched update runs, another program keeps swapping a folder of the install for a link
// to a folder outside that looks the same (holding the file being patched), and back. The run
// may fail; it never writes outside.
TEST_F(InstallBoundary, AFolderSwappedForALinkDuringAPatchedUpdateLeadsNothingOutside) {
    // 4 MiB of seeded random bytes (4 << 20); v2 inserts "changed" at the 2 MiB mark, so the run
    // patches a large file and the swapper has time to act.
    const std::string big_v1 = test::random_bytes(4 << 20, 7);
    const std::string big_v2 = big_v1.substr(0, 2 << 20) + "changed" + big_v1.substr(2 << 20);
    const std::pair<std::string, fs::path> cases[] = {
        {"a subfolder", "data"},
        {"the install folder itself", ""},
    };
    // Swapping `data` tests a subfolder on the way to a file; swapping the install folder itself
    // tests the root the run opened.
    for (const auto& [what, swapped_inside] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(install_dir());
        fs::remove_all(outside());
        ManifestBuilder first(server, "1.0.0");
        first.file("data/big.bin", big_v1).file("data/small.txt", "small 1").file("top", "t1");
        install(first);
        // The folder's twin outside holds what the folder holds, so a program that follows the
        // link finds the file it looks for.
        const fs::path real =
            swapped_inside.empty() ? install_dir() : install_dir() / swapped_inside;
        // The twin holds a full copy, so a run that resolved a path through the link would find
        // the same file and write to it, which the snapshot would then catch.
        const fs::path twin = outside() / "twin";
        fs::create_directories(outside());
        fs::copy(real, twin, fs::copy_options::recursive);
        // The link sits beside the swapped folder as "<name>.link", so one rename exchange can
        // trade the two names.
        const fs::path link = real.parent_path() / (real.filename().string() + ".link");
        fs::remove(link);
        fs::create_directory_symlink(twin, link);
        // Taken after the twin is made, so only writes during the update show up as differences.
        const auto before = snapshot(outside());

        ManifestBuilder second(server, "2.0.0");
        second.file("data/big.bin", big_v2)
            .patch("data/big.bin", big_v1, big_v2)
            .file("data/small.txt", "small 2")
            .file("top", "t2");
        second.publish();
        check();
        // The swapping starts as the patch is applied (the "apply" event), and stops when the
        // run ends or after a bounded number of swaps.
        std::latch go(1);
        std::atomic<bool> started{false};
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        const auto start = [&] {
            if (!started.exchange(true)) {
                go.count_down();
            }
        };
        // renameat2 with RENAME_EXCHANGE trades the two names in one step, so at any instant
        // `real` is either the folder or the link and never missing.
        const auto exchange = [&] {
            return ::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) ==
                   0;
        };
        std::thread swapper([&] {
            go.wait();
            // Bounded to 200,000 rounds and checked against `stop` each time, so the thread ends
            // soon after the run; a failing first exchange ends the loop at once.
            for (int i = 0; i < 200'000 && !stop.load(); ++i) {
                if (!exchange()) {
                    break;
                }
                std::this_thread::yield();
                // Each swap is undone before the next round, so after join `real` is the real
                // folder again.
                ASSERT_TRUE(exchange()) << "swapped back";
                swaps.fetch_add(1);
            }
        });
        // Matches the phase text in the JSON payload; any event with that text starts the swapper,
        // and the callback runs on the thread doing the update.
        host.on_event = [&](std::string_view, const std::string& payload) {
            if (payload.find(R"("phase":"apply")") != std::string::npos) {
                start();
            }
        };
        const auto outcome = run("apply_update");
        // Cleared right after the run so later events cannot call into this iteration's lambdas.
        host.on_event = nullptr;
        // Opens the latch if no apply event came, so the swapper's wait returns and join cannot
        // hang.
        start();
        stop = true;
        swapper.join();
        // Proves the last exchange was undone before the next case removes and rebuilds the
        // install.
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(real)));
        // The run may fail under the swaps; the count and outcome are printed for information, and
        // only the outside snapshot is required to hold.
        std::printf("%s: %d swaps during the run, which %s\n", what.c_str(), swaps.load(),
                    outcome.ok ? "completed" : outcome.value.dump().c_str());
        EXPECT_EQ(snapshot(outside()), before);
        if (outcome.ok) {
            // A run that completed despite the swaps must still leave every tracked file correct.
            expect_tracked_files_right(second);
        }
        // Removes the link so the next case, which rebuilds the install, starts without it.
        fs::remove(link);
    }
}
#endif

// Each manifest path names the install folder itself or one of the launcher's own files or kept
// copies, beside the harmless "a".
TEST_F(InstallBoundary, TheInstallFolderItselfAndTheLaunchersFilesAreNoTargets) {
    for (const std::string path :
         {".", "/", "./", ".brimvale-install.json", "./.brimvale-install.json.tmp",
          ".brimvale-install.lock", "saves/slot1.sav.player-1a2b3c4d"}) {
        SCOPED_TRACE(path);
        ManifestBuilder(server, "1.0.0").file("a", "a").file(path, "hostile").publish();
        // Where names follow Windows rules the launcher's files are refused already at planning,
        // so apply is not tried.
        if (path.find(".brimvale-install") != std::string::npos &&
            platform::names_follow_windows_rules()) {
            // Windows opens the launcher's own files whatever the case of the name; planning
            // there refuses their names, as the publisher does.
            EXPECT_EQ(error_of("check_update"), "manifest path cannot exist on Windows: " + path);
            continue;
        }
        // Planning accepts these paths; the refusal is expected from apply.
        check(); // planning accepts it, as the path rule says
        EXPECT_EQ(error_of("apply_update"),
                  "manifest path is not a file inside the install directory: " + path);
        // Refused before the install folder is even created.
        EXPECT_FALSE(fs::exists(install_dir())) << "refused before touching the disk";
        // The default install folder is named "stable", so a temporary for "." made by the
        // "<name>.brimvaletmp" rule would land beside it under this name.
        EXPECT_FALSE(fs::exists(install_dir().parent_path() / "stable.brimvaletmp"));
    }
}

// A manifest that lists another file's temporary as a file of its own is refused, for both ways a
// temporary gets its name.
TEST_F(InstallBoundary, AFileNamedLikeAnotherFilesTemporaryIsNoTarget) {
    // A name too long for its temporary beside it is written through a short one, named for the
    // file's path.
    const std::string long_name = "data/" + std::string(250, 'l');
    // The file name is 250 characters; with ".brimvaletmp" (12) it would be 262, past the 255-byte
    // limit, so its temporary is ".bvtmp-" plus the first 8 hex digits of the path's digest.
    const std::string short_temporary = "data/.bvtmp-" + sha256_hex(long_name).substr(0, 8);
    const std::pair<std::string, std::string> cases[] = {
        {"x.pak", "x.pak.brimvaletmp"},
        {long_name, short_temporary},
    };
    for (const auto& [path, temporary] : cases) {
        SCOPED_TRACE(temporary);
        ManifestBuilder(server, "1.0.0")
            .file(temporary, "would be deleted by the next install")
            .file(path, "x")
            .publish();
        check();
        EXPECT_EQ(error_of("apply_update"),
                  "manifest path is not a file inside the install directory: " + temporary);
        // Refused before the install folder is created.
        EXPECT_FALSE(fs::exists(install_dir()));
    }
}

TEST_F(InstallBoundary, AManifestNamingOneFileTwiceIsRefused) {
    // "./a.txt" names the same file as "a.txt", so the two entries collide after the path is
    // normalized.
    ManifestBuilder(server, "1.0.0").file("a.txt", "first").file("./a.txt", "second").publish();
    const auto outcome = run("check_update");
    ASSERT_FALSE(outcome.ok);
    // Refused at check_update, and the message quotes the second spelling.
    EXPECT_EQ(outcome.value["message"], "manifest lists the same file twice: ./a.txt");
}

#ifndef _WIN32 // FIFOs and links to devices are made by the test with POSIX calls
// A FIFO and a link to /dev/zero replace installed files; reading either for a digest would block
// or never end.
TEST_F(InstallBoundary, FifosAndDeviceLinksNeitherHangTheCheckNorSurviveTheRun) {
    ManifestBuilder first(server, "1.0.0");
    first.file("fifo.bin", "f").file("zero.bin", "z").file("ok.bin", "o");
    install(first);
    fs::remove(install_dir() / "fifo.bin");
    // mode 0644 only matters if something opens the FIFO; the check must recognise it without
    // reading.
    ASSERT_EQ(::mkfifo((install_dir() / "fifo.bin").c_str(), 0644), 0);
    fs::remove(install_dir() / "zero.bin");
    fs::create_symlink("/dev/zero", install_dir() / "zero.bin");
    // Both the quick check and deep_verify must list exactly these two for download and return,
    // neither hanging.
    for (const bool deep : {false, true}) {
        settings.deep_verify = deep;
        state->replace_settings(settings);
        const json plan = check();
        ASSERT_EQ(plan["actions"].size(), 2u);
        EXPECT_EQ(plan["actions"][0]["file"]["path"], "fifo.bin");
        EXPECT_EQ(plan["actions"][1]["file"]["path"], "zero.bin");
    }
    // The run replaces the FIFO and the device link with regular files, so the next check is up to
    // date.
    ok("apply_update");
    expect_tracked_files_right(first);
    EXPECT_TRUE(check()["up_to_date"]);
}

#endif

// Version 2 puts a file where a folder was and a folder where a file was; version 3 turns both
// back, each in a single apply.
TEST_F(InstallBoundary, AReleaseThatTurnsFoldersIntoFilesAndBackInstallsInOneRun) {
    ManifestBuilder v1(server, "1.0.0");
    v1.file("data/x", "x in a folder").file("cfg", "a file first");
    install(v1);
    ManifestBuilder v2(server, "2.0.0");
    v2.file("data", "now a file").file("cfg/main.ini", "now a folder");
    install(v2);
    expect_tracked_files_right(v2);
    ManifestBuilder v3(server, "3.0.0");
    v3.file("data/x", "a folder again").file("cfg", "a file again");
    install(v3);
    expect_tracked_files_right(v3);
    // Only the two files of the last release are tracked, none left over from earlier versions.
    EXPECT_EQ(load_install_state(install_dir()).files.size(), 2u);
    EXPECT_TRUE(check()["up_to_date"]);
}

// In a folder the player chose, folders the player made stay even when empty; only a folder the
// run itself emptied goes.
TEST_F(InstallBoundary, AChosenFolderKeepsThePlayersEmptyFolders) {
    choose_folder(dir / "Games" / "Brimvale");
    fs::create_directories(install_dir() / "my_saves");
    fs::create_directories(install_dir() / "mods" / "empty");
    fs::create_directories(install_dir() / ".git" / "refs" / "tags");
    ManifestBuilder v1(server, "1.0.0");
    v1.file("keep", "k").file("old/deep/gone.txt", "g").file("old/kept-folder/file", "f");
    install(v1);
    // Made after v1 is installed, inside a folder the release uses, to show that it is not taken
    // as the release's.
    fs::create_directories(install_dir() / "old" / "players-empty");
    ManifestBuilder v2(server, "2.0.0");
    v2.file("keep", "k").file("old/kept-folder/file", "f");
    install(v2);
    for (const auto* kept : {"my_saves", "mods/empty", ".git/refs/tags", "old/players-empty"}) {
        EXPECT_TRUE(fs::is_directory(install_dir() / kept)) << kept;
    }
    // Removing gone.txt leaves old/deep empty, so the run removes it, while old/kept-folder still
    // holds a file and old/players-empty is the player's.
    EXPECT_FALSE(fs::exists(install_dir() / "old" / "deep")) << "emptied by this run";
}

// The name a run keeps the player's `content` under beside `path`.
std::string kept_beside(const std::string& path, const std::string& content) {
    // "<path>.player-" plus the first 8 hex digits of the content's SHA-256, so the same content
    // always gets the same name, which the tests rely on to find copies.
    return path + ".player-" + sha256_hex(content).substr(0, 8);
}

// Every kept copy below `root` ("/"-separated), with its content.
std::map<std::string, std::string> kept_copies(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, what] : snapshot(root)) {
        // Entries are picked by the ".player-" marker anywhere in their relative path.
        if (rel.find(".player-") != std::string::npos) {
            std::string key = rel;
            // Backslashes become "/" so keys match the kept_beside names on Windows too.
            std::replace(key.begin(), key.end(), '\\', '/');
            // Drops the "file:" prefix snapshot adds; this assumes copies stay under 1024 bytes so
            // snapshot holds their text.
            out[key] = what.substr(std::string_view("file:").size());
        }
    }
    return out;
}

// Walks several releases in a chosen folder: a player file in the way, edited files replaced or
// dropped, unedited files going without a copy, an edit kept twice, and a name clash at a copy's
// name.
TEST_F(InstallBoundary, AChosenFolderKeepsThePlayersFilesThatAReleaseReplacesOrDrops) {
    choose_folder(dir / "Games" / "Brimvale");
    // Written before any install, so the release's file of the same name meets a file the launcher
    // never installed.
    write_file(install_dir() / "saves" / "slot1.sav", "the player's save");
    ManifestBuilder v1(server, "1.0.0");
    v1.file("saves/slot1.sav", "the release's save")
        .file("edited.cfg", "cfg 1")
        .file("dropped.cfg", "dropped 1")
        .file("untouched.cfg", "untouched 1")
        .file("plain.dat", "plain 1");
    install(v1);
    std::map<std::string, std::string> copies = {
        {kept_beside("saves/slot1.sav", "the player's save"), "the player's save"},
    };
    // Only the pre-existing save gets a copy on the first install; the release's own files have
    // nothing to keep.
    EXPECT_EQ(kept_copies(install_dir()), copies);
    expect_tracked_files_right(v1);
    std::vector<std::string> logs;
    for (const auto& event : host.events_named("brimvale://log")) {
        logs.push_back(event.payload.get<std::string>());
    }
    // The copy is also reported in a log event naming the file and the copy.
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "kept your file saves/slot1.sav as " +
                            kept_beside("saves/slot1.sav", "the player's save")),
              logs.end());

    // The player edits two installed files; the next release replaces one and drops the other,
    // and does the same with two files as they were installed, which go without a copy.
    write_file(install_dir() / "edited.cfg", "my settings");
    // Edits of edited.cfg, which v2 replaces, and of dropped.cfg, which v2 drops; plain.dat and
    // untouched.cfg stay as installed.
    write_file(install_dir() / "dropped.cfg", "my own");
    ManifestBuilder v2(server, "2.0.0");
    v2.file("saves/slot1.sav", "the release's save")
        .file("edited.cfg", "cfg 2")
        .file("plain.dat", "plain 2");
    install(v2);
    // Copies accumulate: the save's copy from v1 is still expected beside the two new ones.
    copies[kept_beside("edited.cfg", "my settings")] = "my settings";
    copies[kept_beside("dropped.cfg", "my own")] = "my own";
    EXPECT_EQ(kept_copies(install_dir()), copies);
    expect_tracked_files_right(v2);
    EXPECT_FALSE(fs::exists(install_dir() / "dropped.cfg"));
    EXPECT_FALSE(fs::exists(install_dir() / "untouched.cfg"));
    // Kept copies never enter the install state, so later releases neither track nor remove them.
    for (const auto& [path, tracked] : load_install_state(install_dir()).files) {
        EXPECT_EQ(path.find(".player-"), std::string::npos) << "copies are not the launcher's";
    }
    EXPECT_TRUE(check()["up_to_date"]);

    // The same edit once more: its copy is there already.
    write_file(install_dir() / "edited.cfg", "my settings");
    // The player writes "my settings" again, whose copy name already holds that content, so v3
    // adds no copy.
    ManifestBuilder v3(server, "3.0.0");
    v3.file("saves/slot1.sav", "the release's save")
        .file("edited.cfg", "cfg 3")
        .file("plain.dat", "plain 2");
    install(v3);
    EXPECT_EQ(read_file(install_dir() / "edited.cfg"), "cfg 3");
    EXPECT_EQ(kept_copies(install_dir()), copies);

    // Something else under the name a copy would take is not replaced: the run stops, and the
    // player's file stays where it is.
    write_file(install_dir() / "edited.cfg", "mine again");
    // The copy name for "mine again" is taken by a file with other content.
    const std::string taken = kept_beside("edited.cfg", "mine again");
    write_file(install_dir() / taken, "something else");
    ManifestBuilder(server, "4.0.0")
        .file("saves/slot1.sav", "the release's save")
        .file("edited.cfg", "cfg 4")
        .file("plain.dat", "plain 2")
        .publish();
    check();
    // rfind at 0 checks only that the message starts with the io error at the taken name; the OS
    // text after it differs by platform.
    EXPECT_EQ(
        error_of("apply_update").rfind("io error at " + (install_dir() / taken).string() + ": ", 0),
        0u);
    // The run stopped before replacing the player's file or the file at the copy name, and its
    // temporary for edited.cfg is gone.
    EXPECT_EQ(read_file(install_dir() / "edited.cfg"), "mine again");
    EXPECT_EQ(read_file(install_dir() / taken), "something else");
    EXPECT_FALSE(fs::exists(install_dir() / "edited.cfg.brimvaletmp"));
}

#ifndef _WIN32 // the test's own file calls on Windows stop at 260 characters of path
TEST_F(InstallBoundary, AKeptCopyOfALongNameIsShortenedToFit) {
    choose_folder(dir / "Games" / "Brimvale");
    // With the suffix this name would pass the file systems' limit of 255 bytes.
    const std::string long_name(242, 'n');
    // 242 characters plus ".player-" (8) and 8 hex digits would be 258, over 255; cutting the name
    // to 239 gives 239 + 8 + 8 = 255.
    write_file(install_dir() / long_name, "the player's, long named");
    ManifestBuilder v1(server, "1.0.0");
    v1.file(long_name, "the release's");
    install(v1);
    // The copy's name is built from the shortened name, with the digest of the player's content as
    // usual.
    EXPECT_EQ(kept_copies(install_dir()),
              (std::map<std::string, std::string>{
                  {kept_beside(long_name.substr(0, 239), "the player's, long named"),
                   "the player's, long named"}}));
    expect_tracked_files_right(v1);
}
#endif

// In the channel's default folder, a file in the way and an edited file that a release drops go
// without copies and without log events.
TEST_F(InstallBoundary, TheChannelsOwnFolderKeepsNoCopies) {
    write_file(install_dir() / "saves" / "slot1.sav", "left there by hand");
    ManifestBuilder v1(server, "1.0.0");
    v1.file("saves/slot1.sav", "the release's save").file("dropped.cfg", "dropped 1");
    install(v1);
    write_file(install_dir() / "dropped.cfg", "edited");
    ManifestBuilder v2(server, "2.0.0");
    v2.file("saves/slot1.sav", "the release's save");
    install(v2);
    // The file left by hand is overwritten by the release's, since no copy is kept here.
    EXPECT_EQ(read_file(install_dir() / "saves" / "slot1.sav"), "the release's save");
    EXPECT_FALSE(fs::exists(install_dir() / "dropped.cfg"));
    EXPECT_TRUE(kept_copies(install_dir()).empty());
    EXPECT_TRUE(host.events_named("brimvale://log").empty());
}

TEST_F(InstallBoundary, TwoDataFoldersOnOneInstallFolderDoNotUpdateAtOnce) {
    choose_folder(dir / "shared");
    ManifestBuilder first(server, "1.0.0");
    first.file("a", "a");
    install(first);
    ManifestBuilder(server, "2.0.0").file("a", "a2").publish();
    check();
    {
        // A second launcher with a data folder of its own is in the middle of a run there.
        const platform::Dir other = open_install_dir(install_dir());
        // A second handle on the same folder holds the install lock, as another launcher with its
        // own data folder would.
        const platform::FileLock running = lock_install_dir(other, install_dir());
        // Both apply and repair refuse while the lock is held, changing neither the file nor the
        // saved version.
        EXPECT_EQ(error_of("apply_update"), "an update is already running");
        EXPECT_EQ(error_of("repair_install"), "an update is already running");
        EXPECT_EQ(read_file(install_dir() / "a"), "a");
        EXPECT_EQ(load_install_state(install_dir()).version, "1.0.0");
    }
    // The lock and folder handle end with the block above, and the same planned update now
    // applies.
    ok("apply_update");
    EXPECT_EQ(read_file(install_dir() / "a"), "a2");
    EXPECT_EQ(load_install_state(install_dir()).version, "2.0.0");
}

// Plants the leftovers of earlier runs, then checks that a patched update removes the ones no
// other run can still be using and keeps the rest.
TEST_F(InstallBoundary, LeftoversOfInterruptedWorkAreRemoved) {
    const std::string v1 = std::string(20'000, 'q') + "one";
    const std::string v2 = std::string(20'000, 'q') + "two";
    ManifestBuilder first(server, "1.0.0");
    first.file("bin/game.exe", v1);
    install(first);
    // A killed run's temporary beside the file, cache files of downloads no run will resume, and
    // the private folders of patches: one a killed launcher left a day ago, one that another
    // launcher sharing the data folder may be working in now.
    const fs::path killed = install_dir() / "bin" / "game.exe.brimvaletmp";
    // A temporary beside an installed file, as a run killed mid-copy would leave it.
    write_file(killed, "half a copy");
    // The ".part" files are named by 64 characters, the length of a hex SHA-256, one set 15 days
    // old and one 13 days old.
    const fs::path downloads = downloads_dir(state->data_dir());
    write_file(downloads / (std::string(64, 'a') + ".part"), "stale");
    write_file(downloads / (std::string(64, 'b') + ".part"), "recent");
    fs::last_write_time(downloads / (std::string(64, 'a') + ".part"),
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 15));
    fs::last_write_time(downloads / (std::string(64, 'b') + ".part"),
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 13));
    write_file(downloads / "patch-killedlongago" / "new", "half a patch");
    write_file(downloads / "patch-stillworking" / "new", "half a patch");
    std::error_code aged;
    // The error code records whether the system lets a folder's time be set; if it does not, the
    // old-folder case is reported rather than asserted.
    fs::last_write_time(downloads / "patch-killedlongago",
                        fs::file_time_type::clock::now() - std::chrono::hours(25), aged);

    ManifestBuilder second(server, "2.0.0");
    second.file("bin/game.exe", v2).patch("bin/game.exe", v1, v2);
    second.publish();
    EXPECT_EQ(check()["actions"][0]["kind"], "patch");
    ok("apply_update");
    expect_tracked_files_right(second);
    // The temporary beside the file goes; of the two partial downloads only the 15-day-old one
    // goes.
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(downloads / (std::string(64, 'a') + ".part")));
    EXPECT_TRUE(fs::exists(downloads / (std::string(64, 'b') + ".part")));
    // A patch folder with recent activity may belong to another launcher working now, so it stays.
    EXPECT_TRUE(fs::exists(downloads / "patch-stillworking" / "new"));
    if (aged) {
        std::printf("a folder's time cannot be set here: the removal of an old one is not tried\n");
    } else {
        EXPECT_FALSE(fs::exists(downloads / "patch-killedlongago"));
    }
    // This run's own patch folder is gone.
    std::size_t patch_folders = 0;
    for (const auto& entry : fs::directory_iterator(downloads)) {
        patch_folders += entry.path().filename().string().starts_with("patch-") ? 1 : 0;
    }
    // One folder, stillworking, is left when the old one could be aged and removed; two when it
    // could not; this run's own is never counted.
    EXPECT_EQ(patch_folders, aged ? 2u : 1u);
}

TEST_F(InstallBoundary, NotEnoughFreeSpaceFailsBeforeTheFirstDownload) {
    ManifestBuilder build(server, "1.0.0");
    build.file("small", "s");
    auto doc = build.doc();
    // The served manifest lists 2e15 bytes for a 1-byte file; only the size changes, not the file.
    doc["files"][0]["size"] = 2'000'000'000'000'000ULL; // 2 PB: more than any test machine has
    server.publish("client/stable", doc);
    check();
    const std::string message = error_of("apply_update");
    // 3638 matches twice the listed size in 2^40-byte units (2 × 2e15 / 1,099,511,627,776 ≈ 3638);
    // the free amount varies by machine, so only the start and the " free" ending are checked.
    EXPECT_EQ(message.rfind(
                  "not enough free space in " + install_dir().string() + ": 3638 TB needed, ", 0),
              0u)
        << message;
    EXPECT_EQ(message.substr(message.size() - 5), " free");
    // The check fails before any blob is requested from the server.
    EXPECT_TRUE(server.blob_requests().empty());
}

// Mounts a 256 KiB tmpfs, which needs privileges; the test is skipped where the mount fails.
TEST_F(InstallBoundary, AFullDiskSaysSoAndLeavesNoPartialTemporary) {
    const fs::path small = dir / "small";
    fs::create_directories(small);
    if (std::system(
            ("mount -t tmpfs -o size=256k tmpfs " + small.string() + " 2>/dev/null").c_str()) !=
        0) {
        GTEST_SKIP() << "mounting a small file system needs privileges this machine lacks";
    }
    // Unmounts when the test body ends, after any failure or skip that follows, so the tmpfs does
    // not outlive the test.
    struct Unmount {
        fs::path at;
        ~Unmount() { static_cast<void>(std::system(("umount " + at.string()).c_str())); }
    } unmount{small};
    choose_folder(small / "game");
    // The free-space check passes; then, while the file downloads, something else fills the
    // small file system, and the copy into place runs out of room.
    ManifestBuilder build(server, "1.0.0");
    build.file("big.bin", std::string(64 * 1024, 'b'));
    build.publish();
    check();
    // Fills the disk at the first event of the run, after the free-space check has passed for the
    // 64 KiB file.
    bool filled = false;
    host.on_event = [&](std::string_view, const std::string&) {
        if (!filled) {
            filled = true;
            std::ofstream filler(small / "filler", std::ios::binary);
            const std::string block(4096, 'f');
            // Writes 4 KiB blocks until the stream fails, leaving the small file system full.
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            }
        }
    };
    const std::string message = error_of("apply_update");
    // The message names the temporary and carries the OS text and error number for a full disk.
    EXPECT_EQ(message, "io error at " + (install_dir() / "big.bin.brimvaletmp").string() +
                           ": No space left on device (os error 28)");
    // The partly written temporary is removed, not left taking space.
    EXPECT_FALSE(fs::exists(install_dir() / "big.bin.brimvaletmp"));
}

// Launch refuses an entry point that is a link or reached through a linked folder, reporting it
// missing, even where the target could run.
TEST_F(InstallBoundary, TheGameStartsOnlyFromARegularFileInsideTheFolder) {
    if (!test::can_make_symlinks()) {
        GTEST_SKIP() << "needs symbolic links the test makes itself, which Wine cannot make";
    }
    // close_on_launch is turned off before any launch is tried.
    settings.close_on_launch = false;
    state->replace_settings(settings);
    ManifestBuilder build(server, "1.0.0");
    // The third argument installs the file as executable, and the manifest names it as the entry
    // point.
    build.file("bin/game", "#!/bin/sh\n", true).entry_point("bin/game");
    install(build);
    const fs::path program = install_dir() / "bin" / "game";
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"a link to a program elsewhere",
         [&] {
             fs::remove(program);
             // Points at a system program outside the install folder.
             fs::create_symlink("/bin/true", program);
         }},
        {"a linked folder on the way",
         [&] {
             fs::remove_all(install_dir() / "bin");
             write_file(outside() / "sub" / "game", "#!/bin/sh\n");
             fs::permissions(outside() / "sub" / "game", fs::perms::owner_all);
             // The outside copy is executable, so only the linked folder on the way makes it
             // unfit.
             fs::create_directory_symlink(outside() / "sub", install_dir() / "bin");
         }},
    };
    for (const auto& [what, plant] : cases) {
        SCOPED_TRACE(what);
        plant();
        EXPECT_EQ(error_of("launch_game"), "the game executable is missing: " + program.string());
    }
}

// Groups the repair tests under their own name while reusing the whole fixture.
class Repair : public InstallBoundary {};

TEST_F(Repair, AnInstallFolderHoldingANulIsNotAPath) {
    write_file(dir / "games" / "victim" / "keep.txt", "the player's");
    // Holds a NUL after a real folder's path, so anything that stopped at the NUL would see the
    // victim folder instead of the whole string.
    const std::string hostile =
        (dir / "games" / "victim").string() + std::string(1, '\0') + "/../../../data/client/stable";
    // Written into the settings file: loads as the defaults.
    write_file(settings_file(state->data_dir()), json({{"install_dir", hostile}}).dump());
    // The settings loader rejects the value and falls back to all defaults.
    EXPECT_EQ(load_settings(state->data_dir()), Settings{});
    // Through save_settings: refused.
    const auto saved = dispatch(*state, host, "save_settings",
                                json({{"newSettings", {{"install_dir", hostile}}}}).dump());
    ASSERT_FALSE(saved.ok);
    EXPECT_EQ(saved.value["message"], "the install directory is not a valid path: " + hostile);
    // Held in memory all the same: repair refuses rather than cut the path short.
    fs::create_directories(state->data_dir() / "client" / "stable");
    // Put into memory directly, past the checks of loading and saving.
    choose_folder(hostile);
    EXPECT_EQ(error_of("repair_install"), "the install directory is not a valid path: " + hostile);
    // The folder before the NUL keeps its file.
    EXPECT_EQ(read_file(dir / "games" / "victim" / "keep.txt"), "the player's");
}

// A path that names the default only by text through a link is not treated as the default, while a
// link that resolves to the default is.
TEST_F(Repair, ALinkThatMakesAnotherFolderLookLikeTheDefaultIsNotTheDefault) {
    if (!test::can_make_symlinks()) {
        GTEST_SKIP() << "needs symbolic links the test makes itself, which Wine cannot make";
    }
    // <data>/client/lnk -> outside/sub, so <data>/client/lnk/../stable is outside/stable.
    fs::create_directories(state->data_dir() / "client" / "stable");
    write_file(outside() / "stable" / "keep.txt", "the player's");
    fs::create_directory_symlink(outside() / "sub", state->data_dir() / "client" / "lnk");
    // Lexically this is <data>/client/stable, but through the link it names outside/stable.
    choose_folder(state->data_dir() / "client" / "lnk" / ".." / "stable");
    const auto before = snapshot(outside());
    EXPECT_FALSE(is_default_install_dir(state->data_dir(), state->settings()));
    // As a chosen folder with nothing tracked, repair removes nothing, and outside is unchanged.
    ok("repair_install");
    EXPECT_EQ(snapshot(outside()), before);

    // The same folder named through a link to the real default directory is the default.
    fs::create_directory_symlink(state->data_dir() / "client", dir / "client-link");
    choose_folder(dir / "client-link" / "stable");
    // Here the path resolves to the real default folder, so it counts as the default.
    EXPECT_TRUE(is_default_install_dir(state->data_dir(), state->settings()));
    write_file(state->data_dir() / "client" / "stable" / "game.log", "x");
    ok("repair_install");
    // As the default, the whole folder goes, including game.log, which no manifest tracks.
    EXPECT_FALSE(fs::exists(state->data_dir() / "client" / "stable"));
}

// A chosen folder whose `data` is swapped for a link: repair removes tracked files it reaches, the
// state file with them, but not what lies behind the link.
TEST_F(Repair, TrackedFilesBehindALinkedSubfolderSurvive) {
    if (!test::can_make_symlinks()) {
        GTEST_SKIP() << "needs symbolic links the test makes itself, which Wine cannot make";
    }
    choose_folder(dir / "Games");
    ManifestBuilder build(server, "1.0.0");
    build.file("bin/game", "g").file("data/a.pak", "a").file("data/b.pak", "b");
    install(build);
    fs::remove_all(install_dir() / "data");
    write_file(outside() / "sub" / "a.pak", "outside a");
    write_file(outside() / "sub" / "b.pak", "outside b");
    fs::create_directory_symlink(outside() / "sub", install_dir() / "data");
    const auto before = snapshot(outside());
    ok("repair_install");
    EXPECT_EQ(snapshot(outside()), before);
    EXPECT_FALSE(fs::exists(install_dir() / "bin" / "game"));
    EXPECT_FALSE(fs::exists(install_state_file(install_dir())));
    // The link itself stays, as do the outside files of the same names.
    EXPECT_TRUE(fs::is_symlink(install_dir() / "data"));
}

// The default folder is removed whole, while a linked folder and a linked file inside it are
// removed as links without touching their targets.
TEST_F(Repair, TheDefaultFolderGoesWholeButNotThroughLinks) {
    if (!test::can_make_symlinks()) {
        GTEST_SKIP() << "needs symbolic links the test makes itself, which Wine cannot make";
    }
    ManifestBuilder build(server, "1.0.0");
    build.file("bin/game", "g");
    install(build);
    fs::create_directory_symlink(outside() / "sub", install_dir() / "linked");
    fs::create_symlink(outside() / "x", install_dir() / "bin" / "x-link");
    const auto before = snapshot(outside());
    ok("repair_install");
    EXPECT_FALSE(fs::exists(install_dir()));
    EXPECT_EQ(snapshot(outside()), before);
}

// For each way of naming the install folder, the scope describe_repair reports must match what
// repair_install then removes.
TEST_F(Repair, WhatItSaysItDeletesIsWhatItDeletes) {
    const fs::path own = state->data_dir() / "client" / "stable";
    fs::create_directories(own);
    std::error_code ec;
    // The link to the default folder doubles as the probe for whether links can be made here.
    fs::create_directory_symlink(own, dir / "linked-default", ec);
    if (ec) {
        GTEST_SKIP() << "this system makes no symbolic links: " << ec.message();
    }
    ManifestBuilder build(server, "1.0.0");
    build.file("bin/game", "g").file("data/a.pak", "a");
    build.publish();
    using Extent = RepairScope::Extent;
    struct Case {
        std::string what;
        std::optional<fs::path> folder;
        Extent extent;
    };
    // Three spellings of the default folder (none set, a redundant path, a link) are removed
    // whole; a chosen folder loses only its tracked files.
    const std::vector<Case> cases = {
        {"the channel's own folder", std::nullopt, Extent::whole_folder},
        {"the same folder spelled another way",
         state->data_dir() / "client" / "." / ".." / "client" / "stable" / "",
         Extent::whole_folder},
        {"a link to the channel's own folder", dir / "linked-default", Extent::whole_folder},
        {"a folder the player chose", dir / "Games", Extent::tracked_files},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Recreated each round, since a whole-folder repair in the previous case removed it.
        fs::create_directories(own);
        settings.install_dir = c.folder;
        state->replace_settings(settings);
        check();
        ok("apply_update");
        write_file(install_dir() / "saves" / "slot1.sav", "the player's");

        // Taken before repair, so the described extent and counts are compared with what actually
        // happens.
        const RepairScope scope = describe_repair(*state);
        EXPECT_EQ(scope.extent, c.extent);
        EXPECT_EQ(scope.install_dir, install_dir());
        EXPECT_EQ(scope.version, "1.0.0");
        ok("repair_install");
        // A whole-folder repair takes the player's save too; a tracked-files repair leaves it and
        // the channel's own folder.
        if (c.extent == Extent::whole_folder) {
            EXPECT_FALSE(fs::exists(own)) << "the whole folder goes, the player's file with it";
        } else {
            EXPECT_EQ(scope.files, 2u);
            EXPECT_EQ(read_file(install_dir() / "saves" / "slot1.sav"), "the player's");
            EXPECT_FALSE(fs::exists(install_dir() / "bin" / "game"));
            EXPECT_TRUE(fs::is_directory(own)) << "the channel's folder is not the one chosen";
        }
        // After any repair there is nothing left to repair.
        EXPECT_EQ(describe_repair(*state).extent, Extent::nothing);
    }
}

#ifdef _WIN32
// Stands for the running game: a program holding files of the install open the way programs
// read their data (without delete sharing) and, started from the install folder, its own image
// there. It runs until the test lets it go.
class RunningProgram {
public:
    // Passes the ready and done file paths first, then every held path; the program signals it
    // holds them by creating the ready file.
    RunningProgram(const fs::path& program, const fs::path& work, const std::vector<fs::path>& held)
        : ready_(work / "holder.ready"), done_(work / "holder.done") {
        fs::create_directories(work);
        fs::remove(done_);
        std::vector<std::string> args = {platform::path_to_utf8(ready_),
                                         platform::path_to_utf8(done_)};
        for (const auto& path : held) {
            args.push_back(platform::path_to_utf8(path));
        }
        // Running only if the start succeeded and the ready file appeared in time.
        running_ = platform::start_detached(program, args, work).has_value() &&
                   test::eventually([this] { return fs::exists(ready_); });
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram() { let_go(); }

    bool running() const { return running_; }
    // Ends the program and waits until it has let go of its files.
    void let_go() {
        // Writing the done file asks the program to end; the ready file disappearing shows it has
        // released its files.
        if (running_) {
            write_file(done_, "");
            EXPECT_TRUE(test::eventually([this] { return !fs::exists(ready_); }));
            running_ = false;
        }
    }

private:
    // Created by the program when it holds its files, and removed when it lets go.
    fs::path ready_;
    fs::path done_;
    bool running_ = false;
};

// hold_file.exe is expected beside the test executable; an empty path comes back if the executable
// cannot be found.
fs::path hold_file_program() {
    const auto self = platform::current_executable();
    return self ? self->parent_path() / "hold_file.exe" : fs::path();
}

// Until a program's process has ended, its image is not let go.
bool let_go_of(const fs::path& install, const fs::path& inside) {
    return test::eventually([&] {
        const auto opened = platform::Dir::open(install);
        // A folder that cannot be opened, or a failed query, counts as still held, so polling goes
        // on rather than passing early.
        const auto held = opened ? opened->in_use(inside) : platform::Result<bool>(true);
        return held && !*held;
    });
}

// On Windows a file another program holds can be neither replaced nor removed: the run finds out
// before it downloads or changes anything, says what to do, and works once the program is gone.
TEST_F(InstallBoundary, AFileInUseStopsTheUpdateBeforeItChangesAnything) {
    // The holder's bytes are installed as game.exe, so the installed copy can be run as the game.
    const std::string program = read_file(hold_file_program());
    struct Case {
        std::string what;
        std::string held;
        // The game itself runs from the install folder, holding its own image.
        bool game_runs;
    };
    const std::vector<Case> cases = {
        {"a data file the release replaces", "data/level.pak", false},
        {"a file the release drops", "old/notes.txt", false},
        {"the running game's executable", "game.exe", true},
    };
    // Each case gets a folder of its own, since a case's held file may stay locked for a while
    // after it ends.
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.what);
        // A chosen folder, so the release layout and messages refer to paths inside it.
        choose_folder(dir / ("games-" + std::to_string(index)));
        ManifestBuilder first(server, "1.0.0");
        first.file("game.exe", program, true)
            .file("data/level.pak", "level 1")
            .file("old/notes.txt", "notes");
        install(first);
        ManifestBuilder second(server, "1.1.0");
        second.file("game.exe", program + "1.1", true).file("data/level.pak", "level 2");
        second.publish();
        check();

        // Snapshots of the install and downloads folders and the request count show that the
        // refused run changed and fetched nothing.
        const auto before = snapshot(install_dir());
        const auto downloads_before = snapshot(downloads_dir(state->data_dir()));
        const auto requests_before = server.blob_requests().size();
        // The game case runs the installed game.exe, which holds its own image; the others run the
        // holder on one data file.
        RunningProgram game(
            c.game_runs ? install_dir() / "game.exe" : hold_file_program(), dir / "holder",
            c.game_runs ? std::vector<fs::path>{} : std::vector<fs::path>{install_dir() / c.held});
        ASSERT_TRUE(game.running());
        // The message names the held file relative to the install folder.
        EXPECT_EQ(error_of("apply_update"),
                  "close Brimvale before updating: " + c.held + " is in use");
        EXPECT_EQ(snapshot(install_dir()), before);
        EXPECT_EQ(snapshot(downloads_dir(state->data_dir())), downloads_before);
        EXPECT_EQ(server.blob_requests().size(), requests_before) << "nothing was downloaded";
        // The last log event repeats the failure for the player.
        EXPECT_EQ(host.events_named("brimvale://log").back().payload,
                  "update failed: close Brimvale before updating: " + c.held + " is in use");

        game.let_go();
        // Waits until the OS reports the file free before the retry, which must then succeed.
        ASSERT_TRUE(let_go_of(install_dir(), platform::path_from_utf8(c.held)));
        ok("apply_update");
        expect_tracked_files_right(second);
        EXPECT_FALSE(fs::exists(install_dir() / "old"));
    }
}

// The same check comes before a repair deletes anything, whole folder or tracked files alike.
TEST_F(Repair, AFileInUseStopsTheRepairBeforeItDeletesAnything) {
    // Each case installs game.exe into the chosen or default folder and runs it from there.
    const std::string program = read_file(hold_file_program());
    const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
        {"the channel's own folder", std::nullopt},
        {"a folder the player chose", dir / "Games"},
    };
    for (const auto& [what, folder] : cases) {
        SCOPED_TRACE(what);
        settings.install_dir = folder;
        state->replace_settings(settings);
        ManifestBuilder build(server, "1.0.0");
        build.file("bin/game.exe", program, true).file("data/level.pak", "level 1");
        install(build);
        const auto before = snapshot(install_dir());
        {
            // The running game holds its own image, which stops both the whole-folder and the
            // tracked-file repair before any deletion.
            RunningProgram game(install_dir() / "bin" / "game.exe", dir / "holder", {});
            ASSERT_TRUE(game.running());
            EXPECT_EQ(error_of("repair_install"),
                      "close Brimvale before updating: bin/game.exe is in use");
            EXPECT_EQ(snapshot(install_dir()), before);
        }
        // Retried only after the process is gone and the image is free.
        ASSERT_TRUE(let_go_of(install_dir(), fs::path("bin") / "game.exe"));
        ok("repair_install");
        EXPECT_FALSE(fs::exists(install_dir() / "bin" / "game.exe"));
        EXPECT_FALSE(fs::exists(install_dir() / "data" / "level.pak"));
    }
}
#else
// Elsewhere a file another program has open is replaced and removed all the same: that program
// reads on from the content it opened.
TEST_F(InstallBoundary, AFileHeldOpenDoesNotStopAnUpdateOrARepair) {
    ManifestBuilder first(server, "1.0.0");
    first.file("data/level.pak", "level 1").file("old/notes.txt", "notes");
    install(first);
    // Open streams keep the version 1 contents reachable after the files are replaced or removed.
    std::ifstream level(install_dir() / "data" / "level.pak", std::ios::binary);
    std::ifstream notes(install_dir() / "old" / "notes.txt", std::ios::binary);
    ASSERT_TRUE(level.is_open() && notes.is_open());
    ManifestBuilder second(server, "1.1.0");
    second.file("data/level.pak", "level 2");
    // Replaces level.pak and drops old/notes.txt while both are open.
    install(second);
    expect_tracked_files_right(second);
    EXPECT_FALSE(fs::exists(install_dir() / "old"));
    // The open stream still reads the old content even though the disk now holds version 2.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(level), {}), "level 1");
    // The default folder is removed whole despite the open file.
    ok("repair_install");
    EXPECT_FALSE(fs::exists(install_dir()));
}
#endif

} // namespace
} // namespace brimvale
