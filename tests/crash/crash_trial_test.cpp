#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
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
// A run that prints nothing for this long is stuck, and the trial ends it: a run prints a line
// for every file it works on, so only a run that stopped working comes near this, however
// slowly a busy machine lets it go.
constexpr auto stall_limit = std::chrono::seconds(120);

using Clock = std::chrono::steady_clock;

long long ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The environment of this process with XDG_DATA_HOME replaced.
std::vector<std::string> environment_with_data_home(const fs::path& data_home) {
    std::vector<std::string> env = {"XDG_DATA_HOME=" + data_home.string()};
    for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) {
            env.emplace_back(*e);
        }
    }
    return env;
}

// `brimvale-cli --events check_update -- apply_update` on a data home, its standard output and
// error through one pipe. Each command's result and each event is a line, so the lines are the
// run's progress: the trial waits for them, never for a time.
class UpdateProcess {
public:
    explicit UpdateProcess(const fs::path& data_home) {
        const std::string program = std::string(BRIMVALE_BIN_DIR) + "/brimvale-cli";
        std::vector<std::string> args = {program, "--events", "check_update", "--", "apply_update"};
        std::vector<std::string> env = environment_with_data_home(data_home);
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
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
        const int started =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        reader_ = ends[0];
        EXPECT_EQ(started, 0);
        if (started != 0) {
            pid_ = -1;
        }
    }
    UpdateProcess(const UpdateProcess&) = delete;
    UpdateProcess& operator=(const UpdateProcess&) = delete;
    ~UpdateProcess() {
        kill();
        wait();
    }

    // Reads the output while `go_on` holds and the output has not ended, asking `go_on` again
    // after every piece of output and, when `look_every` is given, at least that often. A run
    // that prints nothing for `stall_limit` is ended and fails the test.
    void read_while(const std::function<bool()>& go_on,
                    std::optional<std::chrono::microseconds> look_every = std::nullopt) {
        char buffer[4096];
        auto last_output = Clock::now();
        while (reader_ >= 0 && go_on()) {
            const auto wait = look_every.value_or(stall_limit);
            const timespec timeout{
                static_cast<time_t>(wait.count() / 1'000'000),
                static_cast<long>(wait.count() % 1'000'000 * 1000),
            };
            pollfd ready{reader_, POLLIN, 0};
            const int polled = ::ppoll(&ready, 1, &timeout, nullptr);
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled == 0) {
                if (Clock::now() - last_output < stall_limit) {
                    continue;
                }
                ADD_FAILURE() << "the run printed nothing for " << stall_limit.count()
                              << " s after " << lines_ << " lines";
                kill();
                stop_reading();
                break;
            }
            const ssize_t got = ::read(reader_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                stop_reading();
                break;
            }
            last_output = Clock::now();
            lines_ += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
        }
    }

    // Reads until `count` lines have arrived in all or the output has ended.
    void read_until(std::size_t count) {
        read_while([&] { return lines_ < count; });
    }

    std::size_t lines() const { return lines_; }

    void kill() const {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
        }
    }

    // Reads the output to its end, then returns the exit status (as waitpid gives it).
    int wait() {
        read_until(static_cast<std::size_t>(-1));
        if (pid_ > 0) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        return status_;
    }

private:
    void stop_reading() {
        ::close(reader_);
        reader_ = -1;
    }

    pid_t pid_ = -1;
    int status_ = 0;
    int reader_ = -1;
    std::size_t lines_ = 0;
};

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

    // Runs the update to its end; returns how many lines it printed.
    std::size_t complete_run() {
        UpdateProcess run(dir / "xdg");
        const int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return run.lines();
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
    ReleaseServer server;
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
    const auto whole_run_started = Clock::now();
    const std::size_t whole_run = complete_run();
    expect_release_installed(v2, dropped);
    std::printf("a whole run of the second release printed %zu lines in %lld ms\n", whole_run,
                ms_between(whole_run_started, Clock::now()));

    // Each kill comes right after a line of the run's output picked at random (0: at once), so
    // the trial covers the same moments of the run however fast the machine goes. Where the
    // time goes is printed at the end.
    std::uniform_int_distribution<std::size_t> moment(0, whole_run);
    long long start_up_ms = 0;
    long long to_kill_ms = 0;
    long long recovery_ms = 0;
    for (int trial = 0; trial < kills; ++trial) {
        SCOPED_TRACE("kill " + std::to_string(trial));
        restore_first_release();
        const std::size_t kill_after = moment(random);
        const auto started = Clock::now();
        Clock::time_point first_line = started;
        {
            UpdateProcess cli(dir / "xdg");
            if (kill_after > 0) {
                cli.read_until(1);
                first_line = Clock::now();
                cli.read_until(kill_after);
            }
            cli.kill();
            cli.wait();
        }
        const auto killed = Clock::now();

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

        start_up_ms += ms_between(started, first_line);
        to_kill_ms += ms_between(first_line, killed);
        recovery_ms += ms_between(killed, Clock::now());
    }
    std::printf("%d kills: %lld ms starting up to the first line, %lld ms up to the kill, %lld ms "
                "checking and completing the install\n",
                kills, start_up_ms, to_kill_ms, recovery_ms);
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
        UpdateProcess cli(dir / "xdg");
        // Watch for the first save; then, inside a batch, for more files in place. A run that
        // ends first fails the checks below.
        cli.read_while([&] { return !fs::exists(state_file); }, std::chrono::microseconds(200));
        const std::size_t saved = load_install_state(install_dir()).files.size();
        cli.read_while(
            [&] {
                return c.past_checkpoint > 0 &&
                       files_in_place(install_dir()) < saved + c.past_checkpoint;
            },
            std::chrono::milliseconds(1));
        cli.kill();
        cli.wait();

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
