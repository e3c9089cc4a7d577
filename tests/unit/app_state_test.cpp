#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/app/app_state.hpp"
#include "core/model/error.hpp"
#include "core/model/paths.hpp"
#include "core/model/text.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

// An application state on a data directory of its own.
struct Fixture {
    test::TempDir dir;
    AppState state{dir.path(), nullptr, Settings{}};
};

TEST(BusyGuard, SecondAcquisitionFailsUntilTheFirstIsReleased) {
    Fixture fixture;
    AppState& state = fixture.state;
    {
        BusyGuard first = BusyGuard::acquire(state);
        EXPECT_TRUE(state.busy());
        try {
            BusyGuard::acquire(state);
            FAIL() << "second acquisition succeeded";
        } catch (const LauncherError& e) {
            EXPECT_EQ(e.display(), "an update is already running");
            EXPECT_EQ(e.kind(), ErrorKind::Message);
        }
        EXPECT_TRUE(state.busy()); // the failed attempt did not release the first guard
    }
    EXPECT_FALSE(state.busy());
    EXPECT_NO_THROW(BusyGuard::acquire(state));
}

TEST(BusyGuard, AcquisitionLowersACancelRaisedBeforeIt) {
    Fixture fixture;
    AppState& state = fixture.state;
    state.raise_cancel();
    const BusyGuard guard = BusyGuard::acquire(state);
    EXPECT_FALSE(state.cancel_requested());
    state.raise_cancel();
    EXPECT_TRUE(state.cancel_requested());
}

TEST(BusyGuard, ReleaseLeavesTheCancelFlagAlone) {
    Fixture fixture;
    AppState& state = fixture.state;
    {
        const BusyGuard guard = BusyGuard::acquire(state);
        state.raise_cancel();
    }
    EXPECT_TRUE(state.cancel_requested());
}

TEST(BusyGuard, ReleasedWhenTheHolderThrows) {
    Fixture fixture;
    AppState& state = fixture.state;
    try {
        const BusyGuard guard = BusyGuard::acquire(state);
        throw LauncherError::message("cancelled");
    } catch (const LauncherError&) {
    }
    EXPECT_FALSE(state.busy());
}

TEST(BusyGuard, ConcurrentAcquisitionsHaveOneWinner) {
    Fixture fixture;
    AppState& state = fixture.state;
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        std::vector<std::optional<BusyGuard>> guards(4);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!go) {
                }
                try {
                    guards[t].emplace(BusyGuard::acquire(state));
                    ++winners;
                } catch (const LauncherError&) {
                }
            });
        }
        go = true;
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(winners.load(), 1);
    }
}

// Without the lock file nothing keeps another launcher process off the same files: a lock file
// that cannot be opened stops the run, as one held elsewhere does.
TEST(BusyGuard, ALockFileThatCannotBeOpenedStopsTheRun) {
    test::TempDir dir;
    std::filesystem::create_directories(downloads_dir(dir.path()) / "update.lock");
    AppState state(dir.path(), nullptr, Settings{});
    try {
        BusyGuard::acquire(state);
        FAIL() << "the guard was acquired without its lock";
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(
            e.display().rfind(
                "io error at " + display_text(downloads_dir(dir.path()) / "update.lock") + ": ", 0),
            0u)
            << e.display();
    }
    EXPECT_FALSE(state.busy());

    // A missing downloads folder is made, not a reason to stop.
    test::TempDir fresh;
    AppState first_run(fresh.path(), nullptr, Settings{});
    EXPECT_NO_THROW(BusyGuard::acquire(first_run));
}

TEST(BusyGuard, ExcludesAnotherLauncherProcessOnTheSameData) {
    // Two application states on one data directory stand for two launcher processes: the lock
    // file is opened separately by each, exactly as by two processes.
    test::TempDir dir;
    ensure_working_dirs(dir.path());
    AppState window(dir.path(), nullptr, Settings{});
    AppState headless(dir.path(), nullptr, Settings{});
    {
        const BusyGuard running = BusyGuard::acquire(window);
        try {
            BusyGuard::acquire(headless);
            FAIL() << "second process acquired the guard";
        } catch (const LauncherError& e) {
            EXPECT_EQ(e.display(), "an update is already running");
        }
        EXPECT_FALSE(headless.busy());
    }
    EXPECT_NO_THROW(BusyGuard::acquire(headless));
}

TEST(BusyGuard, MovedGuardKeepsTheProcessLock) {
    test::TempDir dir;
    ensure_working_dirs(dir.path());
    AppState window(dir.path(), nullptr, Settings{});
    AppState headless(dir.path(), nullptr, Settings{});
    std::optional<BusyGuard> moved;
    {
        BusyGuard first = BusyGuard::acquire(window);
        moved.emplace(std::move(first));
    } // the guard moved from ends here and must release nothing
    EXPECT_TRUE(window.busy());
    EXPECT_THROW(BusyGuard::acquire(headless), LauncherError);
    moved.reset();
    EXPECT_FALSE(window.busy());
    EXPECT_NO_THROW(BusyGuard::acquire(headless));
}

TEST(AppState, SlotsStartEmptyAndSettingsSwapWhole) {
    Fixture fixture;
    AppState& state = fixture.state;
    EXPECT_FALSE(state.checked_release.copy());
    EXPECT_FALSE(state.launcher_manifest.copy());
    Settings snapshot = state.settings();
    Settings changed;
    changed.profile = "alpha";
    state.replace_settings(changed);
    EXPECT_EQ(snapshot.profile, "default"); // a snapshot taken earlier is not affected
    EXPECT_EQ(state.settings().profile, "alpha");
}

} // namespace
} // namespace brimvale
