#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sys/stat.h>

#include "core/model/error.hpp"
#include "core/platform/paths.hpp"
#include "core/transfer/download.hpp"
#include "core/update/plan.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_names.hpp"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// A real install directory with a manifest describing what is on disk, and helpers to track
// files in an install state the way an update run records them.
class PlanTest : public ::testing::Test {
protected:
    fs::path install() const { return dir_.path() / "game"; }

    /// Writes `content` at `path` and lists it in the manifest with its true digest.
    ManifestFile& add_file(const std::string& path, const std::string& content) {
        write_file(install() / path, content);
        return add_listed(path, content.size(), hash_file(install() / path));
    }

    ManifestFile& add_listed(const std::string& path, std::uint64_t size, std::string sha256) {
        manifest_.files.push_back(ManifestFile{path, size, std::move(sha256),
                                               "https://cdn.example/files/" + path, false});
        return manifest_.files.back();
    }

    void track(const std::string& path) {
        const fs::path target = install() / path;
        state_.files[path] = TrackedFile{hash_file(target), fs::file_size(target),
                                         mtime_seconds(fs::last_write_time(target))};
    }

    UpdatePlan plan(bool deep_verify = false) const {
        return plan_update(manifest_, install(), state_, deep_verify);
    }

    TempDir dir_;
    Manifest manifest_ = [] {
        Manifest m;
        m.schema = 1;
        m.version = "2.0.0";
        m.release_id = "r-200";
        m.notes = "New season";
        return m;
    }();
    InstallState state_;
};

ManifestPatch patch_for(const std::string& path, std::string from, std::string to,
                        std::uint64_t size) {
    return ManifestPatch{path,  std::move(from),      std::move(to),
                         size,  std::string(64, 'p'), "https://cdn.example/patches/" + path,
                         "zstd"};
}

TEST_F(PlanTest, FreshInstallFetchesEveryFileWhole) {
    add_listed("bin/game.exe", 1000, std::string(64, '1'));
    add_listed("data/pak0.pak", 5000, std::string(64, '2'));
    // A patch from some older content cannot apply: there is nothing on disk to patch.
    manifest_.patches["bin/game.exe"].push_back(
        patch_for("bin/game.exe", std::string(64, '0'), std::string(64, '1'), 10));

    const UpdatePlan p = plan();
    EXPECT_EQ(p.current_version, "");
    EXPECT_EQ(p.target_version, "2.0.0");
    EXPECT_EQ(p.notes, "New season");
    ASSERT_EQ(p.actions.size(), 2u);
    EXPECT_EQ(p.actions[0], (PlanAction{manifest_.files[0], std::nullopt}));
    EXPECT_EQ(p.actions[1], (PlanAction{manifest_.files[1], std::nullopt}));
    EXPECT_EQ(p.download_bytes, 6000u);
    EXPECT_EQ(p.full_bytes, 6000u);
    EXPECT_TRUE(p.removed.empty());
    EXPECT_FALSE(p.up_to_date);
}

TEST_F(PlanTest, QuickCheckTrustsTheStateAndDeepVerifyDoesNot) {
    add_file("bin/game.exe", "game v2");
    add_file("data/pak0.pak", "pak v2");
    track("bin/game.exe");
    track("data/pak0.pak");
    state_.version = "2.0.0";
    EXPECT_TRUE(plan().up_to_date);
    EXPECT_EQ(plan().current_version, "2.0.0");

    // Alter the content in place, keeping size and modification time: only a read would notice.
    const fs::path pak = install() / "data/pak0.pak";
    const auto time = fs::last_write_time(pak);
    write_file(pak, "PAK v2");
    fs::last_write_time(pak, time);

    const UpdatePlan quick = plan();
    EXPECT_TRUE(quick.up_to_date);
    EXPECT_TRUE(quick.actions.empty());

    const UpdatePlan deep = plan(true);
    EXPECT_FALSE(deep.up_to_date);
    ASSERT_EQ(deep.actions.size(), 1u);
    EXPECT_EQ(deep.actions[0].file.path, "data/pak0.pak");
    EXPECT_FALSE(deep.actions[0].is_patch());
    EXPECT_TRUE(deep.removed.empty());
}

TEST_F(PlanTest, ChangedTimeOrSizeIsHashed) {
    add_file("bin/game.exe", "game v2");
    add_file("data/pak0.pak", "pak v2");
    track("bin/game.exe");
    track("data/pak0.pak");
    // Same content, other time: hashed and found current.
    state_.files["bin/game.exe"].mtime -= 10;
    // The state claims a digest the file does not have; a size mismatch forces a read that
    // finds the true (current) content.
    state_.files["data/pak0.pak"].sha256 = std::string(64, 'f');
    state_.files["data/pak0.pak"].size += 1;

    const UpdatePlan p = plan();
    EXPECT_TRUE(p.up_to_date);
    // The check corrects nothing on disk.
    EXPECT_FALSE(fs::exists(install() / ".brimvale-install.json"));
}

TEST_F(PlanTest, LostStateHashesEveryFile) {
    add_file("bin/game.exe", "game v2");
    add_file("data/pak0.pak", "pak v2");
    const UpdatePlan p = plan();
    EXPECT_TRUE(p.up_to_date);
    EXPECT_EQ(p.current_version, "");
    EXPECT_EQ(p.download_bytes, 0u);
    EXPECT_EQ(p.full_bytes, 0u);
}

TEST_F(PlanTest, UsablePatchIsChosenAndCounted) {
    write_file(install() / "bin/game.exe", "game v1");
    const std::string old_digest = hash_file(install() / "bin/game.exe");
    const std::string new_digest(64, '2');
    add_listed("bin/game.exe", 70000, new_digest);
    add_listed("bin/tool.exe", 300, std::string(64, '3'));
    write_file(install() / "bin/tool.exe", "tool v1");
    const std::string tool_digest = hash_file(install() / "bin/tool.exe");

    // Not usable: another path, another source, or a patch that would change nothing.
    manifest_.patches["a"].push_back(patch_for("bin/other.exe", old_digest, new_digest, 1));
    manifest_.patches["a"].push_back(
        patch_for("bin/game.exe", std::string(64, '9'), new_digest, 2));
    manifest_.patches["a"].push_back(patch_for("bin/tool.exe", tool_digest, tool_digest, 3));
    // Not usable either: it leads to another content than the manifest lists.
    manifest_.patches["b"].push_back(
        patch_for("bin/game.exe", old_digest, std::string(64, '7'), 5));
    // Usable, and the earlier one within its array wins.
    manifest_.patches["b"].push_back(patch_for("bin/game.exe", old_digest, new_digest, 1234));
    manifest_.patches["b"].push_back(patch_for("bin/game.exe", old_digest, new_digest, 99));

    const UpdatePlan p = plan();
    ASSERT_EQ(p.actions.size(), 2u);
    ASSERT_TRUE(p.actions[0].is_patch());
    EXPECT_EQ(p.actions[0].file, manifest_.files[0]);
    EXPECT_EQ(*p.actions[0].patch, manifest_.patches["b"][1]);
    EXPECT_FALSE(p.actions[1].is_patch());
    EXPECT_EQ(p.download_bytes, 1234u + 300u);
    EXPECT_EQ(p.full_bytes, 70000u + 300u);
}

TEST_F(PlanTest, WholeFilesCountTheCompressedFormThatIsDownloaded) {
    const auto compressed = [](std::string algorithm, std::uint64_t size) {
        return CompressedForm{std::move(algorithm), size, std::string(64, 'c'),
                              "https://cdn.example/files/x.zst"};
    };
    add_listed("zstd.pak", 1000, std::string(64, '1')).compressed = compressed("zstd", 400);
    add_listed("other.pak", 2000, std::string(64, '2')).compressed = compressed("xz", 10);
    add_listed("plain.pak", 3000, std::string(64, '3'));
    // A patch still wins over the compressed form of the same file.
    write_file(install() / "patched.pak", "v1");
    const std::string old_digest = hash_file(install() / "patched.pak");
    add_listed("patched.pak", 4000, std::string(64, '4')).compressed = compressed("zstd", 900);
    manifest_.patches["p"].push_back(patch_for("patched.pak", old_digest, std::string(64, '4'), 7));

    const UpdatePlan p = plan();
    ASSERT_EQ(p.actions.size(), 4u);
    EXPECT_EQ(p.actions[0].file.compressed, manifest_.files[0].compressed);
    EXPECT_EQ(p.download_bytes, 400u + 2000u + 3000u + 7u);
    EXPECT_EQ(p.full_bytes, 1000u + 2000u + 3000u + 4000u);
}

TEST(FindPatch, ChoosesThePatchToTheListedContentAndTheIndexAgrees) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    const std::string c(64, 'c');
    ManifestPatches patches;
    patches["by-version/1.0"] = {patch_for("x", a, a, 1), patch_for("x", b, a, 2),
                                 patch_for("y", a, b, 3)};
    patches["by-version/0.9"] = {patch_for("x", a, c, 4), patch_for("x", a, b, 5),
                                 patch_for("x", a, b, 6), patch_for("X", c, b, 7)};
    const struct {
        const char* what;
        std::string path;
        std::string current;
        std::string target;
        std::uint64_t chosen; // the chosen patch's size, 0 for none
    } cases[] = {
        {"from the current content to the listed one", "x", b, a, 2},
        // Within one array the earlier wins, but only among patches to the listed content.
        {"the first of its array", "x", a, c, 4},
        // 4 comes first but leads elsewhere; of 5 and 6 the earlier wins.
        {"past one to another content, the earlier of two", "x", a, b, 5},
        {"a patch that changes nothing", "x", a, a, 0},
        {"no patch from the current content", "x", c, b, 0},
        {"paths compared exactly", "X", c, b, 7},
        {"paths compared exactly, other case", "x", c, b, 0},
        {"no patch for the path", "z", a, b, 0},
        {"a patch of another file", "y", a, b, 3},
    };
    const PatchIndex index(patches);
    for (const auto& t : cases) {
        const auto found = find_patch(patches, t.path, t.current, t.target);
        EXPECT_EQ(found ? found->size : 0u, t.chosen) << t.what;
        const ManifestPatch* indexed = index.find(t.path, t.current, t.target);
        EXPECT_EQ(indexed ? indexed->size : 0u, t.chosen) << t.what;
    }
    EXPECT_FALSE(find_patch({}, "x", a, b));
    EXPECT_EQ(PatchIndex({}).find("x", a, b), nullptr);
}

TEST_F(PlanTest, TrackedFilesTheManifestDropsAreRemovedInByteOrder) {
    // Bytes of "é" sort after every ASCII letter; upper case sorts before lower case.
    for (const char* path : {"z/last", "BIN/a", "a/first", "\xC3\xA9t\xC3\xA9", "Zeta"}) {
        state_.files[path] = TrackedFile{std::string(64, '0'), 1, 1};
    }
    const UpdatePlan empty_manifest = plan();
    EXPECT_TRUE(empty_manifest.actions.empty());
    EXPECT_FALSE(empty_manifest.up_to_date);
    EXPECT_EQ(empty_manifest.removed, (std::vector<std::string>{"BIN/a", "Zeta", "a/first",
                                                                "z/last", "\xC3\xA9t\xC3\xA9"}));

    // Case matters: "bin/a" is a new file, "BIN/a" a dropped one.
    add_listed("bin/a", 7, std::string(64, '1'));
    add_file("z/last", "kept");
    const UpdatePlan p = plan();
    EXPECT_EQ(p.removed,
              (std::vector<std::string>{"BIN/a", "Zeta", "a/first", "\xC3\xA9t\xC3\xA9"}));
    // "z/last" stays: its tracked size is stale, so it is read and found current.
    ASSERT_EQ(p.actions.size(), 1u);
    EXPECT_EQ(p.actions[0].file.path, "bin/a");
}

TEST_F(PlanTest, ManyRemovedPathsAreFullySorted) {
    std::vector<std::string> expected;
    for (int i = 0; i < 25; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%c%02d/file", i % 2 == 0 ? 'd' : 'D', (i * 7) % 25);
        state_.files[name] = TrackedFile{std::string(64, '0'), 1, 1};
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    const UpdatePlan p = plan();
    EXPECT_EQ(p.removed.size(), 25u);
    EXPECT_EQ(p.removed, expected);
}

TEST_F(PlanTest, UnsafePathFailsTheWholePlan) {
    add_file("bin/game.exe", "game v2");
    add_listed("bin/../../outside", 1, std::string(64, '1'));
    try {
        plan();
        FAIL() << "planned";
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Message);
        EXPECT_EQ(e.display(), "manifest path escapes the install directory: bin/../../outside");
    }
}

TEST_F(PlanTest, OnlyARegularFileReachedWithoutLinksCanBeCurrent) {
    // Whatever stands in a file's place, the check neither follows it nor blocks on it: the file
    // is simply not current and gets a whole download, even when a link leads to the right
    // content elsewhere.
    TempDir outside;
    write_file(outside / "data" / "a.pak", "v2");
    const std::string digest = hash_file(outside / "data" / "a.pak");
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
        {"a folder", [](const fs::path& at) { fs::create_directories(at / "inner"); }},
#ifndef _WIN32 // FIFOs and links made by the test are POSIX
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
        {"a link to a device", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
        {"a link to the right content",
         [&](const fs::path& at) { fs::create_symlink(outside / "data" / "a.pak", at); }},
        {"a linked folder on the way",
         [&](const fs::path& at) {
             fs::remove(at.parent_path());
             fs::create_directory_symlink(outside / "data", at.parent_path());
         }},
#endif
        {"a file where a folder on the way belongs",
         [](const fs::path& at) {
             fs::remove(at.parent_path());
             write_file(at.parent_path(), "a file");
         }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(install());
        fs::create_directories(install() / "data");
        make(install() / "data" / "a.pak");
        manifest_.files.clear();
        add_listed("data/a.pak", 2, digest);
        for (const bool deep_verify : {false, true}) {
            state_.files["data/a.pak"] = TrackedFile{digest, 2, 0};
            const UpdatePlan p = plan(deep_verify);
            ASSERT_EQ(p.actions.size(), 1u);
            EXPECT_FALSE(p.actions[0].is_patch());
            EXPECT_EQ(p.download_bytes, 2u);
        }
    }
}

TEST_F(PlanTest, TwoPathsForOneFileAreRefused) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.txt", "./a.txt"},
        {"bin/game", "/bin//game/"},
        {"x", "x"},
    };
    for (const auto& [first, second] : cases) {
        manifest_.files.clear();
        add_listed(first, 1, std::string(64, '1'));
        add_listed(second, 2, std::string(64, '2'));
        try {
            plan();
            FAIL() << "planned " << second;
        } catch (const LauncherError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Message);
            EXPECT_EQ(e.display(), "manifest lists the same file twice: " + second);
        }
    }
}

// The publisher's rule for names holds for a hand-made manifest on Windows, and for any
// manifest where Windows's rules are asked for; the first path the rule finds is named. Long
// names are left to the run, whose temporaries have short names where long ones would not fit.
TEST_F(PlanTest, NamesWindowsCannotHoldAreRefusedUnderWindowsRules) {
    const auto plan_with = [&](bool windows_names) {
        return plan_update(manifest_, install(), state_, false, {}, windows_names);
    };
    for (const auto& c : test::windows_name_cases()) {
        SCOPED_TRACE(c.name);
        manifest_.files.clear();
        for (const auto& path : c.paths) {
            add_listed(path, 1, std::string(64, 'a'));
        }
        const auto first = std::find_if(c.issues.begin(), c.issues.end(), [](const NameIssue& i) {
            return i.problem != NameProblem::too_long;
        });
        if (first == c.issues.end()) {
            EXPECT_EQ(plan_with(true).actions.size(), c.paths.size());
            continue;
        }
        try {
            plan_with(true);
            FAIL() << "planned names Windows cannot hold";
        } catch (const LauncherError& error) {
            EXPECT_EQ(error.kind(), ErrorKind::Message);
            EXPECT_EQ(error.display(), "manifest path cannot exist on Windows: " + first->path);
        }
    }
    // Elsewhere the rule is the system's own: a case twin is another file there.
    manifest_.files.clear();
    add_listed("Data.pak", 1, std::string(64, 'a'));
    add_listed("data.pak", 1, std::string(64, 'a'));
    if (!platform::names_follow_windows_rules()) {
        EXPECT_EQ(plan_with(false).actions.size(), 2u);
        EXPECT_EQ(plan().actions.size(), 2u);
    } else {
        EXPECT_THROW(plan(), LauncherError);
    }
}

#ifndef _WIN32 // Wine makes no symbolic links itself
TEST_F(PlanTest, BrokenLinkCountsAsMissing) {
    fs::create_directories(install() / "bin");
    fs::create_symlink(install() / "bin/nowhere", install() / "bin/game.exe");
    add_listed("bin/game.exe", 10, std::string(64, '1'));
    state_.files["bin/game.exe"] = TrackedFile{std::string(64, '1'), 10, 1};
    const UpdatePlan p = plan();
    ASSERT_EQ(p.actions.size(), 1u);
    EXPECT_FALSE(p.actions[0].is_patch());
    EXPECT_EQ(p.download_bytes, 10u);
}
#endif

TEST(PlanJson, KeysInRecordOrder) {
    const ManifestFile file{"bin/game.exe", 7, "aa", "https://cdn/f", true};
    const ManifestPatch patch{"bin/game.exe", "00", "aa", 3, "pp", "https://cdn/p", ""};
    UpdatePlan plan;
    plan.current_version = "1.0";
    plan.target_version = "2.0";
    plan.actions = {PlanAction{file, std::nullopt}, PlanAction{file, patch},
                    PlanAction{file, std::nullopt, LocalSource{"ptr", "game.exe"}}};
    plan.download_bytes = 10;
    plan.full_bytes = 21;
    plan.removed = {"old.dat"};
    plan.notes = "n";
    plan.disk_bytes = 7;
    plan.free_bytes = 123;
    EXPECT_EQ(
        to_json(plan).dump(),
        R"({"current_version":"1.0","target_version":"2.0","up_to_date":false,"actions":[)"
        R"({"kind":"full","file":{"path":"bin/game.exe","size":7,"sha256":"aa","url":"https://cdn/f","exec":true}},)"
        R"({"kind":"patch","file":{"path":"bin/game.exe","size":7,"sha256":"aa","url":"https://cdn/f","exec":true},)"
        R"("patch":{"path":"bin/game.exe","from_sha256":"00","to_sha256":"aa","size":3,"sha256":"pp","url":"https://cdn/p","algorithm":""}},)"
        R"({"kind":"local","file":{"path":"bin/game.exe","size":7,"sha256":"aa","url":"https://cdn/f","exec":true},)"
        R"("source":)" +
            nlohmann::json((std::filesystem::path("ptr") / "game.exe").string()).dump() +
            R"(}],)"
            R"("download_bytes":10,"full_bytes":21,"removed":["old.dat"],"notes":"n","disk_bytes":7,"free_bytes":123})");
    EXPECT_EQ(
        to_json(UpdatePlan{}).dump(),
        R"({"current_version":"","target_version":"","up_to_date":false,"actions":[],"download_bytes":0,"full_bytes":0,"removed":[],"notes":"","disk_bytes":0,"free_bytes":null})");
}

} // namespace
} // namespace brimvale
