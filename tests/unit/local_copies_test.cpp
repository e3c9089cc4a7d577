// Planning copies a file another install folder holds, as that install's state records it,
// instead of fetching it; anything in doubt about that copy makes it a download again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/transfer/download.hpp"
#include "core/update/local_copies.hpp"
#include "core/update/plan.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

const std::string pak_bytes = "the world, version two";
const std::string exe_bytes = "the game, version two";

// The install being planned for, "game", and another install, "other", which holds both files of
// the release as its state records them.
class LocalCopiesTest : public ::testing::Test {
protected:
    LocalCopiesTest() {
        for (const auto& [path, bytes] :
             {std::pair{"data/pak0.pak", pak_bytes}, std::pair{"bin/game.exe", exe_bytes}}) {
            write_file(other() / path, bytes);
            manifest_.files.push_back(ManifestFile{path, bytes.size(), hash_file(other() / path),
                                                   std::string("https://cdn.example/") + path,
                                                   false});
            other_state_.files[path] =
                TrackedFile{manifest_.files.back().sha256, fs::file_size(other() / path),
                            mtime_seconds(fs::last_write_time(other() / path))};
        }
        save_install_state(other(), other_state_);
    }

    fs::path install() const { return dir_ / "game"; }
    fs::path other() const { return dir_ / "other"; }

    UpdatePlan plan(const InstallState& state = {}) const {
        return plan_update(manifest_, install(), state, false,
                           [this] { return std::vector<fs::path>{other()}; });
    }

    TempDir dir_;
    Manifest manifest_;
    InstallState other_state_;
};

TEST_F(LocalCopiesTest, FilesAnotherInstallHoldsAreCopiedNotDownloaded) {
    // A patch would apply to the installed executable, but a copy costs no download at all.
    write_file(install() / "bin/game.exe", "the game, version one");
    InstallState state;
    state.files["bin/game.exe"] =
        TrackedFile{hash_file(install() / "bin/game.exe"), 21,
                    mtime_seconds(fs::last_write_time(install() / "bin/game.exe"))};
    manifest_.patches["bin/game.exe"].push_back(
        ManifestPatch{"bin/game.exe", state.files["bin/game.exe"].sha256, manifest_.files[1].sha256,
                      5, std::string(64, 'p'), "https://cdn.example/p", "zstd"});

    const UpdatePlan p = plan(state);
    ASSERT_EQ(p.actions.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(p.actions[i].kind(), ActionKind::local) << i;
        ASSERT_TRUE(p.actions[i].local);
        EXPECT_EQ(p.actions[i].local->path(), other() / fs::path(manifest_.files[i].path));
    }
    EXPECT_EQ(p.download_bytes, 0u);
    EXPECT_EQ(p.full_bytes, pak_bytes.size() + exe_bytes.size());
    EXPECT_EQ(p.disk_bytes, pak_bytes.size() + exe_bytes.size());
    ASSERT_TRUE(p.free_bytes);
    EXPECT_GT(*p.free_bytes, 0u);

    const auto json = to_json(p.actions[0]);
    EXPECT_EQ(json["kind"], "local");
    EXPECT_EQ(json["source"], (other() / "data" / "pak0.pak").string());
    EXPECT_FALSE(json.contains("patch"));
}

TEST_F(LocalCopiesTest, ACopyInDoubtIsDownloaded) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& other)> spoil;
        // Whether the whole install offers nothing (else only the spoiled file).
        bool whole_install = false;
    };
    const Case cases[] = {
        {"size differs",
         [](const fs::path& o) {
             write_file(o / "data/pak0.pak", "other bytes, and more of them");
         }},
        {"time differs",
         [](const fs::path& o) {
             fs::last_write_time(o / "data/pak0.pak",
                                 fs::last_write_time(o / "data/pak0.pak") + std::chrono::hours(1));
         }},
        {"file gone", [](const fs::path& o) { fs::remove(o / "data/pak0.pak"); }},
#ifndef _WIN32
        // The same content behind a link, at the file or on the way to it, is not offered.
        {"link in the file's place",
         [](const fs::path& o) {
             fs::rename(o / "data/pak0.pak", o / "elsewhere.pak");
             fs::create_symlink(o / "elsewhere.pak", o / "data/pak0.pak");
         }},
        {"link on the way",
         [](const fs::path& o) {
             fs::rename(o / "data", o / "real-data");
             fs::create_directory_symlink(o / "real-data", o / "data");
         }},
#endif
        {"state damaged",
         [](const fs::path& o) { write_file(o / ".brimvale-install.json", "{\"files\": [}"); },
         true},
        {"state missing", [](const fs::path& o) { fs::remove(o / ".brimvale-install.json"); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        fs::copy(other(), scratch / "other", fs::copy_options::recursive);
        // copy does not keep the times the state recorded: record the copies' own.
        InstallState state = other_state_;
        for (auto& [path, tracked] : state.files) {
            tracked.mtime = mtime_seconds(fs::last_write_time(scratch / "other" / path));
        }
        save_install_state(scratch / "other", state);
        c.spoil(scratch / "other");

        const UpdatePlan p = plan_update(manifest_, install(), {}, false,
                                         [&] { return std::vector<fs::path>{scratch / "other"}; });
        ASSERT_EQ(p.actions.size(), 2u);
        EXPECT_EQ(p.actions[0].kind(), ActionKind::full);
        EXPECT_EQ(p.actions[1].kind(), c.whole_install ? ActionKind::full : ActionKind::local);
        EXPECT_EQ(p.download_bytes, pak_bytes.size() + (c.whole_install ? exe_bytes.size() : 0));
    }
}

TEST_F(LocalCopiesTest, OtherInstallsAreLookedForOnlyWhenSomethingIsFetched) {
    write_file(install() / "data/pak0.pak", pak_bytes);
    write_file(install() / "bin/game.exe", exe_bytes);
    int asked = 0;
    const UpdatePlan p = plan_update(manifest_, install(), {}, false, [&] {
        ++asked;
        return std::vector<fs::path>{other()};
    });
    EXPECT_TRUE(p.up_to_date);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(p.disk_bytes, pak_bytes.size() + exe_bytes.size());
}

TEST(OtherInstallDirs, ChannelFoldersAndTheChosenFolderButNeverTheOneInForce) {
    TempDir dir;
    const fs::path data = dir / "data";
    for (const char* channel : {"stable", "ptr", "beta"}) {
        fs::create_directories(default_install_dir(data, channel));
    }
    write_file(data / "client" / "notes.txt", "not a folder");
    fs::create_directories(dir / "chosen");
#ifndef _WIN32
    // A link in the client folder is not followed.
    fs::create_directory_symlink(dir / "chosen", data / "client" / "linked");
#endif
    const auto sorted = [](std::vector<fs::path> paths) {
        std::sort(paths.begin(), paths.end());
        return paths;
    };

    Settings settings;
    settings.channel = "stable";
    EXPECT_EQ(sorted(other_install_dirs(data, settings, default_install_dir(data, "stable"))),
              sorted({default_install_dir(data, "beta"), default_install_dir(data, "ptr")}));

    // A folder the player chose is looked at when it is not the one in force, and the channel's
    // own folder is then an other install.
    settings.install_dir = dir / "chosen";
    EXPECT_EQ(sorted(other_install_dirs(data, settings, dir / "chosen")),
              sorted({default_install_dir(data, "beta"), default_install_dir(data, "ptr"),
                      default_install_dir(data, "stable")}));
    settings.install_dir = dir / "chosen";
    EXPECT_EQ(sorted(other_install_dirs(data, settings, default_install_dir(data, "ptr"))),
              sorted({default_install_dir(data, "beta"), default_install_dir(data, "stable"),
                      dir / "chosen"}));
    // The folder in force named another way is still left out.
    settings.install_dir = data / "client" / "ptr" / ".";
    EXPECT_EQ(sorted(other_install_dirs(data, settings, default_install_dir(data, "ptr"))),
              sorted({default_install_dir(data, "beta"), default_install_dir(data, "stable")}));
}

} // namespace
} // namespace brimvale
