#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/app/commands.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/settings.hpp"
#include "core/platform/files.hpp"
#include "core/transfer/download.hpp"
#include "core/transfer/http.hpp"
#include "support/recording_host.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ManifestBuilder;
using test::ReleaseServer;
using test::TempDir;

constexpr int file_count = 300;
constexpr int kills = 20;
constexpr unsigned seed = 20261215;

std::string content(std::mt19937& random, int i, const std::string& version) {
    std::string bytes = "file " + std::to_string(i) + " of release " + version + "\n";
    const std::size_t size = 2048 + random() % 4096;
    while (bytes.size() < size) {
        bytes += static_cast<char>('a' + random() % 26);
    }
    return bytes;
}

std::string path_of(int i) {
    return "pack" + std::to_string(i % 12) + "/file" + std::to_string(i) + ".bin";
}

// The digest of the regular file at `path`, or nothing for anything else (links not followed).
std::string digest_on_disk(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        return "";
    }
    return hash_file(path);
}

class CrashTrial : public ::testing::Test {
protected:
    CrashTrial() {
        ensure_working_dirs(data());
        Settings settings;
        settings.server_url = server.origin();
        write_settings_file(data(), settings);
    }

    fs::path data() const { return dir / "xdg" / "Brimvale"; }
    fs::path install_dir() const { return data() / "client" / "stable"; }

    // Starts `brimvale-cli check_update -- apply_update` on the test's data directory.
    pid_t start_cli() {
        const std::string program = std::string(BRIMVALE_BIN_DIR) + "/brimvale-cli";
        std::vector<std::string> args = {program, "check_update", "--", "apply_update"};
        std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir / "xdg").string()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) {
                env.emplace_back(*e);
            }
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int started =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(started, 0);
        return pid;
    }

    static int wait_for(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    // Runs the update to its end; returns how long it took.
    std::chrono::milliseconds complete_run() {
        const auto started = std::chrono::steady_clock::now();
        const int status = wait_for(start_cli());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
    }

    // A check in a launcher of its own: which manifest paths it plans.
    std::set<std::string> planned_paths() {
        AppState state(data(), std::make_shared<HttpClient>(), load_settings(data()));
        test::RecordingHost host;
        const auto outcome = dispatch(state, host, "check_update", "{}");
        EXPECT_TRUE(outcome.ok) << outcome.value.dump();
        std::set<std::string> planned;
        for (const auto& action : outcome.value["actions"]) {
            planned.insert(action["file"]["path"].get<std::string>());
        }
        return planned;
    }

    void expect_release_installed(const ManifestBuilder& release,
                                  const std::vector<std::string>& dropped) {
        for (const auto& file : release.doc()["files"]) {
            EXPECT_EQ(digest_on_disk(install_dir() / file["path"].get<std::string>()),
                      file["sha256"])
                << file["path"];
        }
        for (const auto& path : dropped) {
            EXPECT_FALSE(fs::exists(install_dir() / path)) << path;
        }
        for (const auto& entry : fs::recursive_directory_iterator(install_dir())) {
            const auto name = entry.path().filename().string();
            EXPECT_EQ(name.find("brimvaletmp"), std::string::npos) << entry.path();
            EXPECT_EQ(name.find(".hpatchz-"), std::string::npos) << entry.path();
        }
        EXPECT_EQ(load_install_state(install_dir()).version, release.doc()["version"]);
    }

    TempDir dir;
    ReleaseServer server{std::chrono::minutes(30)};
};

TEST_F(CrashTrial, KilledAtRandomMomentsTheInstallStaysTruthfulAndARerunCompletes) {
    std::mt19937 random(seed);
    ManifestBuilder v1(server, "1.0.0");
    std::vector<std::string> first(file_count);
    for (int i = 0; i < file_count; ++i) {
        first[i] = content(random, i, "1");
        v1.file(path_of(i), first[i]);
    }
    v1.publish();
    complete_run();
    expect_release_installed(v1, {});
    const fs::path pristine = dir / "v1-install";
    fs::copy(install_dir(), pristine, fs::copy_options::recursive);

    // The second release patches a third of the files, replaces a third whole, keeps the rest
    // but forty, which it drops, and adds thirty new ones.
    ManifestBuilder v2(server, "2.0.0");
    std::vector<std::string> dropped;
    for (int i = 0; i < file_count; ++i) {
        if (i >= 260) {
            dropped.push_back(path_of(i));
            continue;
        }
        if (i % 3 == 2) {
            v2.file(path_of(i), first[i]);
            continue;
        }
        const std::string second = first[i].substr(0, 1500) + content(random, i, "2");
        v2.file(path_of(i), second);
        if (i % 3 == 0) {
            v2.patch(path_of(i), first[i], second);
        }
    }
    for (int i = file_count; i < file_count + 30; ++i) {
        v2.file(path_of(i), content(random, i, "2"));
    }
    v2.publish();

    const auto restore_first_release = [&] {
        fs::remove_all(install_dir());
        fs::copy(pristine, install_dir(), fs::copy_options::recursive);
    };
    restore_first_release();
    const auto whole_run = complete_run();
    expect_release_installed(v2, dropped);
    std::printf("a whole run of the second release took %lld ms\n",
                static_cast<long long>(whole_run.count()));

    std::uniform_int_distribution<long> moment(0, whole_run.count());
    for (int trial = 0; trial < kills; ++trial) {
        SCOPED_TRACE("kill " + std::to_string(trial));
        restore_first_release();
        const pid_t cli = start_cli();
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        ::kill(cli, SIGKILL);
        wait_for(cli);

        // The check plans exactly the files whose content is not yet the release's: nothing the
        // killed run left half done is taken for finished.
        const std::set<std::string> planned = planned_paths();
        for (const auto& file : v2.doc()["files"]) {
            const std::string path = file["path"];
            const bool verified = digest_on_disk(install_dir() / path) == file["sha256"];
            EXPECT_EQ(planned.contains(path), !verified) << path;
        }
        complete_run();
        expect_release_installed(v2, dropped);
        EXPECT_TRUE(planned_paths().empty());
    }
}

// The files in place below `root` (the launcher's own entries and temporaries aside).
std::size_t files_in_place(const fs::path& root) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (it->is_regular_file(ec) && !name.starts_with(".brimvale") &&
            name.find("brimvaletmp") == std::string::npos) {
            ++count;
        }
    }
    return count;
}

TEST_F(CrashTrial, KilledAtACheckpointOrInsideABatchKeepsTheFlushedEntriesOnly) {
    // Enough small files for a run to pass its first checkpoint (0.5 s or 1,000 files) well
    // before its end.
    std::mt19937 random(seed);
    ManifestBuilder release(server, "1.0.0");
    for (int i = 0; i < 3000; ++i) {
        release.file("f/" + std::to_string(i), "small file " + std::to_string(random()));
    }
    release.publish();
    const fs::path state_file = install_state_file(install_dir());

    struct Case {
        const char* name;
        std::size_t past_checkpoint; // files put in place after the first save before the kill
    };
    for (const Case c : {Case{"at a checkpoint", 0}, Case{"inside a batch", 100}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_dir());
        const pid_t cli = start_cli();
        // Watch for the first save; then, inside a batch, for more files in place.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!fs::exists(state_file) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const std::size_t saved = load_install_state(install_dir()).files.size();
        while (c.past_checkpoint > 0 && files_in_place(install_dir()) < saved + c.past_checkpoint &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(cli, SIGKILL);
        wait_for(cli);

        // Every entry on record is a file in place with the recorded size, time and digest;
        // files past the last save are in place but not on record, and the next check finds
        // them by their digest and plans only what is missing.
        const InstallState kept = load_install_state(install_dir());
        EXPECT_GT(kept.files.size(), 0u);
        EXPECT_EQ(kept.version, "");
        for (const auto& [path, tracked] : kept.files) {
            const auto metadata = platform::file_metadata(install_dir() / path);
            ASSERT_TRUE(metadata) << path;
            EXPECT_EQ(metadata->size, tracked.size) << path;
            EXPECT_EQ(metadata->mtime, tracked.mtime) << path;
            EXPECT_EQ(digest_on_disk(install_dir() / path), tracked.sha256) << path;
        }
        std::size_t in_place = 0;
        const std::set<std::string> planned = planned_paths();
        for (const auto& file : release.doc()["files"]) {
            const std::string path = file["path"];
            const bool verified = digest_on_disk(install_dir() / path) == file["sha256"];
            in_place += verified ? 1 : 0;
            EXPECT_EQ(planned.contains(path), !verified) << path;
        }
        if (c.past_checkpoint > 0) {
            EXPECT_GT(in_place, kept.files.size()) << "files past the last save";
        }
        complete_run();
        expect_release_installed(release, {});
    }
}

} // namespace
} // namespace brimvale
