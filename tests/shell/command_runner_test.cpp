/*
 * Tests handle_invocation and CommandRunner against a real AppState in a temporary directory whose
 * server URL points at a closed loopback port. The runner's wake callback counts calls under a
 * mutex and notifies a condition variable, so wait_for_wakes can block until workers finish.
 * take_finished then hands back each reply paired with its call id. Calls that need no worker get
 * their reply at once; worker calls return no reply and deliver it later through the runner.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/paths.hpp"
#include "core/transfer/http.hpp"
#include "shell/command_runner.hpp"
#include "support/recording_host.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::shell {
namespace {

class CommandRunnerTest : public ::testing::Test {
protected:
    CommandRunnerTest() {
        Settings settings;
        // Nothing listens on port 9 of the loopback address: a check fails at once.
        settings.server_url = "http://127.0.0.1:9";
        state = std::make_unique<AppState>(dir.path(), std::make_shared<HttpClient>(), settings);
        ensure_working_dirs(dir.path());
    }

    // Waits until a worker has called wake `count` times in all.
    void wait_for_wakes(int count) {
        std::unique_lock lock(mutex);
        // The predicate form copes with spurious wakeups and with wakes that happened before the
        // wait began.
        woken.wait(lock, [&] { return wakes >= count; });
    }

    test::TempDir dir;
    std::unique_ptr<AppState> state;
    test::RecordingHost host;
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    // Declared last, so the runner is built after mutex, woken and wakes, which its callback uses,
    // and destroyed before them.
    CommandRunner runner{[this] {
        std::lock_guard lock(mutex);
        ++wakes;
        woken.notify_all();
    }};
};

TEST_F(CommandRunnerTest, AnswersAtOnceWhatNeedsNoWorker) {
    // A message with no line break cannot be parsed and gets an error reply at once.
    const auto unreadable = handle_invocation(*state, host, runner, "get_state", 1);
    ASSERT_TRUE(unreadable);
    EXPECT_FALSE(unreadable->ok);
    EXPECT_EQ(unreadable->json, R"("the call could not be read")");

    const auto view = handle_invocation(*state, host, runner, "get_state\n{}", 2);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->ok);
    EXPECT_EQ(nlohmann::json::parse(view->json)["launcher_version"], "1.0.2");

    const auto unknown = handle_invocation(*state, host, runner, "no_such_command\n{}", 3);
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);
    // None of the three calls started a worker.
    EXPECT_EQ(runner.running(), 0u);
}

TEST_F(CommandRunnerTest, AsynchronousRepliesComeBackUnderTheirCallsOnJoinedWorkers) {
    // An empty result means the call went to a worker; its reply arrives later under id 7 or 8.
    EXPECT_FALSE(handle_invocation(*state, host, runner, "check_update\n{}", 7));
    EXPECT_FALSE(handle_invocation(*state, host, runner, "apply_update\n{}", 8));
    wait_for_wakes(2);
    auto finished = runner.take_finished();
    ASSERT_EQ(finished.size(), 2u);
    // Workers finish in any order, so the replies are sorted by call id before checking.
    std::sort(finished.begin(), finished.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(finished[0].first, 7u);
    EXPECT_FALSE(finished[0].second.ok);
    // check_update fails with a network error because nothing answers on port 9; apply_update
    // replies with a message asking for a check first.
    EXPECT_EQ(nlohmann::json::parse(finished[0].second.json)["kind"], "network");
    EXPECT_EQ(finished[1].first, 8u);
    EXPECT_EQ(nlohmann::json::parse(finished[1].second.json)["message"], "check for updates first");
    EXPECT_EQ(runner.running(), 0u);
    // take_finished empties what it returns, so a second call finds nothing.
    EXPECT_TRUE(runner.take_finished().empty());
}

TEST_F(CommandRunnerTest, JoinAllWaitsForEveryWorkerAndDropsTheirReplies) {
    std::atomic<int> done{0};
    for (std::uint64_t id = 0; id < 3; ++id) {
        runner.start(id, [&done] {
            ++done;
            return BridgeReply{true, "null"};
        });
    }
    // join_all blocks until all three workers have run and discards their replies instead of
    // leaving them for take_finished.
    runner.join_all();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(runner.running(), 0u);
    EXPECT_TRUE(runner.take_finished().empty());
}

} // namespace
} // namespace brimvale::shell
