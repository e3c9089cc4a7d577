/*
 * Integration tests of the game client update: `check_update` turns the manifest, the recorded
 * install state and the files on disk into a plan, and `apply_update` carries it out. The run
 * fetches whole files, patches, compressed forms or copies from another channel's install, caches
 * downloads as `<digest>.part` in the downloads folder, moves results into place through
 * temporaries, prunes removed files and records an `InstallState`. Tests run the commands through
 * `dispatch` or call `apply_update` with `UpdateRunOptions`, and watch the progress and log events
 * on a `ReactingHost` whose callback can cancel the run or copy the install folder while it runs.
 * An apply needs a check first and refuses to run when the settings differ from those the check
 * used.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <tuple>

#include "core/app/commands.hpp"
#include "core/app/operations.hpp"
#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/text.hpp"
#include "core/platform/volume.hpp"
#include "core/transfer/download.hpp"
#include "core/transfer/http.hpp"
#include "core/update/update_run.hpp"
#include "support/capabilities.hpp"
#include "support/recording_host.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using nlohmann::json;
using test::ManifestBuilder;
using test::read_file;
using test::ReleaseServer;
using test::TempDir;
using test::write_file;

// A host that can act on the events it sees.
class ReactingHost : public test::RecordingHost {
public:
    // Called after the event is recorded, with the payload parsed, inside `emit`, so whatever it
    // does happens while the run is still going.
    std::function<void(std::string_view, const json&)> on_event;
    void emit(std::string_view event, const std::string& payload_json) override {
        RecordingHost::emit(event, payload_json);
        if (on_event) {
            on_event(event, json::parse(payload_json));
        }
    }
};

// The same setup as the self-update fixture, without a launcher executable; the server's origin is
// used as it is.
class UpdateRun : public ::testing::Test {
protected:
    UpdateRun() {
        Settings settings;
        settings.server_url = server.origin();
        state = std::make_unique<AppState>(dir / "data", std::make_shared<HttpClient>(), settings);
        ensure_working_dirs(state->data_dir());
        host.resource_dir_ = BRIMVALE_BIN_DIR;
    }

    // The default install folder of the stable channel; `install_dir_for` gives the folder for
    // other settings.
    std::filesystem::path install_dir() const { return state->data_dir() / "client" / "stable"; }
    std::filesystem::path downloads() const { return downloads_dir(state->data_dir()); }

    CommandOutcome run(std::string_view command) { return dispatch(*state, host, command, "{}"); }
    json check() {
        const auto outcome = run("check_update");
        EXPECT_TRUE(outcome.ok) << outcome.value.dump();
        return json::parse(outcome.value.dump());
    }
    // Failed commands return an object with a `message`; any other value is returned as its JSON
    // text so a comparison still shows it.
    std::string apply_error() {
        const auto outcome = run("apply_update");
        EXPECT_FALSE(outcome.ok);
        return outcome.value.is_object() ? outcome.value["message"].get<std::string>()
                                         : outcome.value.dump();
    }
    void apply_ok() {
        const auto outcome = run("apply_update");
        ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    }
    std::vector<json> progress() const {
        std::vector<json> out;
        for (const auto& e : host.events_named("brimvale://progress")) {
            out.push_back(e.payload);
        }
        return out;
    }
    // Log event payloads are JSON strings holding the text of the line.
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const auto& e : host.events_named("brimvale://log")) {
            out.push_back(e.payload.get<std::string>());
        }
        return out;
    }

    TempDir dir;
    ReleaseServer server;
    std::unique_ptr<AppState> state;
    ReactingHost host;
};

// A first install of three files checks the contents, the executable bit of the entry point, the
// recorded state, the cleanup, and the exact progress sequence.
TEST_F(UpdateRun, FreshInstallWithEventsAndRecordedState) {
    ManifestBuilder(server, "1.0.0")
        .file("bin/game", "#!/bin/sh\necho game\n", true)
        .file("data/a.pak", std::string(200, 'a'))
        .file("README", std::string(300, 'r'))
        .entry_point("bin/game")
        .publish();
    const json plan = check();
    // Nothing is installed yet, so each of the three files needs its own action.
    EXPECT_EQ(plan["actions"].size(), 3u);
    apply_ok();

    EXPECT_EQ(read_file(install_dir() / "data/a.pak"), std::string(200, 'a'));
    EXPECT_EQ(read_file(install_dir() / "README"), std::string(300, 'r'));
#ifndef _WIN32 // Windows has no executable bit
    struct stat info {};
    ::stat((install_dir() / "bin/game").c_str(), &info);
    EXPECT_TRUE(info.st_mode & S_IXUSR) << "the entry point is made executable";
    ::stat((install_dir() / "README").c_str(), &info);
    EXPECT_FALSE(info.st_mode & S_IXUSR);
#endif

    // The recorded state carries the manifest's version, release id and entry point, and one
    // record per installed file with its size.
    const InstallState installed = load_install_state(install_dir());
    EXPECT_EQ(installed.version, "1.0.0");
    EXPECT_EQ(installed.release_id, "r-1.0.0");
    EXPECT_EQ(installed.entry_point, "bin/game");
    ASSERT_EQ(installed.files.size(), 3u);
    EXPECT_EQ(installed.files.at("README").size, 300u);
    // Nothing is left behind: no temporaries beside the files, no cache files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(install_dir())) {
        // Files are written to temporaries ending in `brimvaletmp` beside their destination; none
        // may remain after the run.
        EXPECT_EQ(entry.path().string().find("brimvaletmp"), std::string::npos) << entry.path();
    }
    // Once the files are in place their cache copies are gone; the folder may hold only
    // `update.lock`.
    EXPECT_TRUE(std::filesystem::is_empty(downloads()) ||
                (std::filesystem::exists(downloads() / "update.lock") &&
                 std::distance(std::filesystem::directory_iterator(downloads()), {}) == 1));

    const auto events = progress();
    ASSERT_GE(events.size(), 4u);
    const auto& last = events.back();
    // The totals are 20 + 200 + 300 = 520 bytes, since the script is two 10-byte lines, and the
    // percentage is written with its fraction as `100.0`.
    EXPECT_EQ(
        host.events_named("brimvale://progress").back().payload_text,
        R"({"phase":"done","file":"","index":3,"total":3,"bytes_done":520,"bytes_total":520,"percent":100.0})");
    EXPECT_EQ(last["phase"], "done");
    // The first event of the second file counts the first file whole.
    for (const auto& e : events) {
        // `data/a.pak` is the second file: its first event counts the 20-byte script plus at least
        // part of itself, and at most 20 + 200 = 220 bytes.
        if (e["file"] == "data/a.pak") {
            EXPECT_EQ(e["index"], 2);
            EXPECT_EQ(e["total"], 3);
            EXPECT_GT(e["bytes_done"].get<std::uint64_t>(), 20u);
            EXPECT_LE(e["bytes_done"].get<std::uint64_t>(), 220u);
            break;
        }
    }
    EXPECT_TRUE(logs().empty());
    // A second check against the recorded state finds nothing to do.
    EXPECT_TRUE(check()["up_to_date"]);
}

// A refusal for a missing check leaves nothing busy, sends no event and creates no install folder.
TEST_F(UpdateRun, ApplyBeforeAnyCheck) {
    EXPECT_EQ(apply_error(), "check for updates first");
    EXPECT_EQ(apply_error(), "check for updates first"); // not refused as busy
    EXPECT_TRUE(host.events().empty());
    EXPECT_FALSE(std::filesystem::exists(install_dir()));
}

TEST_F(UpdateRun, RefusedWhileAnotherUpdateRuns) {
    ManifestBuilder(server, "1.0.0").file("a", "x").publish();
    check();
    {
        const BusyGuard running = BusyGuard::acquire(*state);
        EXPECT_EQ(apply_error(), "an update is already running");
    }
    {
        // Another launcher process on the same data directory.
        AppState other(state->data_dir(), nullptr, Settings{});
        const BusyGuard running = BusyGuard::acquire(other);
        EXPECT_EQ(apply_error(), "an update is already running");
    }
    EXPECT_TRUE(host.events().empty());
    // A cancel raised while nothing runs must not be left over to stop the next run.
    state->raise_cancel(); // a cancel with no run going does not touch the next run
    apply_ok();
    EXPECT_EQ(read_file(install_dir() / "a"), "x");
}

// Switching channels while a check runs must never pair one channel's manifest with the other's
// plan, and an apply must install only under the channel the stored check used.
TEST_F(UpdateRun, OverlappingChecksOfTwoChannelsKeepEachManifestWithItsPlan) {
    ManifestBuilder(server, "1.0.0").file("a", "live").publish("client/stable");
    ManifestBuilder(server, "2.0.0-ptr").file("a", "test").publish("client/ptr");
    // A channel switch while a check runs: the second check starts before the first has stored
    // its result, and the two finish in either order.
    for (int round = 0; round < 20; ++round) {
        // Each switch is followed at once by a check on its own thread, so the second switch and
        // check can overlap the first check.
        std::vector<std::thread> checks;
        for (const char* channel : {"stable", "ptr"}) {
            Settings settings = state->settings();
            settings.channel = channel;
            state->replace_settings(settings);
            checks.emplace_back([this] { EXPECT_TRUE(run("check_update").ok); });
        }
        for (auto& check : checks) {
            check.join();
        }
        const auto checked = state->checked_release.copy();
        ASSERT_TRUE(checked);
        // Whichever check stored its result last, its manifest and its plan belong to the same
        // release.
        ASSERT_EQ(checked->manifest.version, checked->plan.target_version);
    }
    const auto checked = state->checked_release.copy();
    // The settings end on `ptr`, but the stored check may be the stable one; then the apply
    // refuses until the settings match it again.
    if (checked->channel != state->settings().channel) {
        // The check that finished last ran before the switch: its release is not installed into
        // the other channel's folder.
        EXPECT_EQ(apply_error(),
                  "the settings changed since the last check; check for updates again");
        Settings settings = state->settings();
        settings.channel = checked->channel;
        state->replace_settings(settings);
    }
    apply_ok();
    const auto installed =
        load_install_state(install_dir_for(state->data_dir(), state->settings()));
    EXPECT_EQ(installed.version, checked->plan.target_version);
    EXPECT_EQ(installed.release_id, checked->manifest.release_id);
}

// The run takes the limit from the settings it starts with. Timed for the limit's tolerance
// only: 1.2 MB at 300 kB/s take about four seconds.
TEST_F(UpdateRun, TheSettingsDownloadLimitHoldsForTheRun) {
    std::string bytes(600'000, '\0');
    std::uint32_t seed = 7;
    // Fills the bytes from a fixed linear congruential sequence, keeping the top byte of each
    // state, so the content varies and is the same every time.
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    // The second file is the first one reversed, so the two have different digests and both are
    // downloaded.
    ManifestBuilder(server, "1.0.0")
        .file("a.pak", bytes)
        .file("b.pak", std::string(bytes.rbegin(), bytes.rend()))
        .publish();
    Settings limited = state->settings();
    limited.download_limit_kbps = 300;
    state->replace_settings(limited);
    check();

    std::optional<std::chrono::steady_clock::time_point> downloaded;
    std::uint64_t total = 0;
    // Notes the moment the download phase reaches its total, so the time the run spends after
    // downloading is not measured.
    host.on_event = [&](std::string_view name, const json& e) {
        if (name == "brimvale://progress" && e["phase"] == "download" &&
            e["bytes_done"] == e["bytes_total"]) {
            downloaded = std::chrono::steady_clock::now();
            total = e["bytes_total"];
        }
    };
    const auto start = std::chrono::steady_clock::now();
    apply_ok();
    host.on_event = nullptr;
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(total, 2 * bytes.size());
    const std::chrono::duration<double> elapsed = *downloaded - start;
    // With 1,200,000 bytes downloaded, the rate has to fall within 15% of 300,000 bytes per
    // second, so the setting of 300 means 300,000 bytes per second here.
    const double measured = static_cast<double>(total) / elapsed.count();
    EXPECT_GT(measured, 0.85 * 300'000) << elapsed.count() << " s";
    EXPECT_LT(measured, 1.15 * 300'000) << elapsed.count() << " s";
}

// The channel, the install folder and the server address decide where and what is installed, so a
// change to any of them after the check refuses the apply; the profile, the arguments and deep
// verification do not.
TEST_F(UpdateRun, AReleaseIsInstalledOnlyUnderTheSettingsItWasCheckedUnder) {
    ManifestBuilder(server, "1.0.0").file("a", "live").publish("client/stable");
    ManifestBuilder(server, "2.0.0-ptr").file("a", "test").publish("client/ptr");
    struct Case {
        const char* name;
        std::function<void(Settings&)> change;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"channel", [](Settings& s) { s.channel = "ptr"; }, true},
        {"install folder", [this](Settings& s) { s.install_dir = dir / "Games"; }, true},
        {"backend", [](Settings& s) { s.server_url = "http://127.0.0.1:1"; }, true},
        {"profile and arguments",
         [](Settings& s) {
             s.profile = "alpha";
             s.extra_args = {"--windowed"};
             s.deep_verify = true;
         },
         false},
    };
    const Settings checked_under = state->settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the original settings and a fresh check, so one case's change
        // cannot leak into the next.
        state->replace_settings(checked_under);
        check();
        Settings changed = checked_under;
        c.change(changed);
        state->replace_settings(changed);
        const auto events_before = host.events().size();
        if (c.refused) {
            EXPECT_EQ(apply_error(),
                      "the settings changed since the last check; check for updates again");
            // A refusal happens before any work: no event is sent and neither the old nor the new
            // install folder is created.
            EXPECT_EQ(host.events().size(), events_before);
            EXPECT_FALSE(std::filesystem::exists(install_dir()));
            EXPECT_FALSE(std::filesystem::exists(install_dir_for(state->data_dir(), changed)));
        } else {
            apply_ok();
            EXPECT_EQ(read_file(install_dir() / "a"), "live");
        }
    }
}

// A cancel during a download keeps the finished files recorded and the partial download cached,
// and the next run resumes that download from the bytes it kept.
TEST_F(UpdateRun, CancelDuringTheThirdOfFiveDownloadsThenResume) {
    const std::string big(256 * 1024, 'c');
    ManifestBuilder(server, "2.0.0")
        .file("f1", "one")
        .file("f2", "two")
        .file("f3", big)
        .file("f4", "four")
        .file("f5", "five")
        .publish();
    check();
    // Slowing the server's answers keeps the third file's transfer running long enough for the
    // cancel to land in the middle of it.
    server.slow_down(8 * 1024);
    host.on_event = [&](std::string_view name, const json& e) {
        if (name == "brimvale://progress" && e["file"] == "f3") {
            // Any progress event for `f3` raises the cancel, so the run stops while that file is
            // arriving.
            state->raise_cancel();
        }
    };
    EXPECT_EQ(apply_error(), "cancelled");
    EXPECT_EQ(logs(), std::vector<std::string>{"update failed: cancelled"});
    // The first two files are recorded, but the version stays empty because the release was not
    // completed.
    InstallState installed = load_install_state(install_dir());
    EXPECT_EQ(installed.files.size(), 2u);
    EXPECT_TRUE(installed.files.contains("f1") && installed.files.contains("f2"));
    EXPECT_EQ(installed.version, "");
    const auto partial = downloads() / (test::sha256_hex(big) + ".part");
    ASSERT_TRUE(std::filesystem::exists(partial));
    const auto kept = std::filesystem::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, big.size());

    host.on_event = nullptr;
    server.slow_down(0);
    // A new check, then a run that has to ask for `f3` from the size it kept.
    check();
    apply_ok();
    const auto requests = server.blob_requests();
    // The small files after the third may have arrived in full while it was cancelled; the
    // second run finds them complete in the cache.
    EXPECT_EQ(read_file(install_dir() / "f5"), "five");
    bool resumed = false;
    for (const auto& r : requests) {
        resumed = resumed || r.range == "bytes=" + std::to_string(kept) + "-";
    }
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(read_file(install_dir() / "f3") == big);
    EXPECT_EQ(load_install_state(install_dir()).version, "2.0.0");
}

// A manifest with no files still runs: the version is recorded, empty folders are pruned, and the
// install folder itself stays.
TEST_F(UpdateRun, UpToDatePlanStillRecordsTheReleaseAndPrunes) {
    ManifestBuilder(server, "3.0.0").publish();
    std::filesystem::create_directories(install_dir() / "empty" / "deeper");
    const json plan = check();
    EXPECT_TRUE(plan["up_to_date"]);
    apply_ok();
    EXPECT_EQ(load_install_state(install_dir()).version, "3.0.0");
    EXPECT_FALSE(std::filesystem::exists(install_dir() / "empty"));
    EXPECT_TRUE(std::filesystem::is_directory(install_dir()));
    ASSERT_EQ(progress().size(), 1u);
    // With nothing to do, the single `done` event reports one byte of one so the percentage reads
    // 100.
    EXPECT_EQ(
        host.events_named("brimvale://progress")[0].payload_text,
        R"({"phase":"done","file":"","index":0,"total":0,"bytes_done":1,"bytes_total":1,"percent":100.0})");
}

// A plan with nothing to download reports a total of 1 in every event, so the percentage is never
// computed from a zero total and stays at or below 100.
TEST_F(UpdateRun, ZeroBytePlanReportsATotalOfOne) {
    ManifestBuilder(server, "1.0.0").file("empty.cfg", "").publish();
    EXPECT_EQ(check()["download_bytes"], 0);
    apply_ok();
    for (const auto& e : progress()) {
        EXPECT_EQ(e["bytes_total"], 1);
        EXPECT_LE(e["percent"].get<double>(), 100.0);
    }
    EXPECT_TRUE(std::filesystem::exists(install_dir() / "empty.cfg"));
}

// The patch tool is required before the run starts, even for a plan with no patch in it.
TEST_F(UpdateRun, MissingPatchToolFailsBeforeAnyDownload) {
    ManifestBuilder(server, "1.0.0").file("a", "x").publish();
    check();
    host.resource_dir_ = dir / "no-tools";
    const auto before = server.blob_requests().size();
    EXPECT_EQ(apply_error().find(platform::program_file_name("hpatchz") +
                                 " is missing from this installation"),
              0u);
    EXPECT_EQ(server.blob_requests().size(), before);
    // A failure while preparing the run sends no log event and requests no blob.
    EXPECT_TRUE(logs().empty()); // a preparation failure sends no log line
}

// A patched file is reported as `patch` events while the patch downloads, one `apply` event once
// the whole patch is in, then `done`.
TEST_F(UpdateRun, PatchActionEventsAndResult) {
    const std::string v1 = std::string(50'000, 'a') + "version one";
    const std::string v2 = std::string(50'000, 'a') + "version two, a little longer";
    ManifestBuilder(server, "1.0.0").file("bin/game", v1, true).entry_point("bin/game").publish();
    check();
    apply_ok();
    ManifestBuilder(server, "1.1.0")
        .file("bin/game", v2, true)
        .patch("bin/game", v1, v2)
        .entry_point("bin/game")
        .publish();
    const json plan = check();
    ASSERT_EQ(plan["actions"][0]["kind"], "patch");
    const std::uint64_t patch_size = plan["actions"][0]["patch"]["size"];
    // Only the patch is downloaded, while `full_bytes` still gives the size of the whole file.
    EXPECT_EQ(plan["download_bytes"], patch_size);
    EXPECT_EQ(plan["full_bytes"], v2.size());
    const auto before = progress().size();
    apply_ok();
    EXPECT_TRUE(read_file(install_dir() / "bin/game") == v2);

    const auto events = progress();
    // Keeps only the events of the second apply, those after the first install's.
    std::vector<json> run(events.begin() + static_cast<long>(before), events.end());
    ASSERT_GE(run.size(), 3u);
    EXPECT_EQ(run[run.size() - 2]["phase"], "apply");
    // When the `apply` event comes, every byte of the patch has been counted.
    EXPECT_EQ(run[run.size() - 2]["bytes_done"], patch_size);
    for (std::size_t i = 0; i + 2 < run.size(); ++i) {
        EXPECT_EQ(run[i]["phase"], "patch");
    }
    EXPECT_EQ(run.back()["phase"], "done");
}

// A patch that cannot be had or does not lead to the file costs that file a whole download in
// the same run, never the update.
struct PatchFailureCase {
    const char* name;
    // Changes the offered patch (a JSON record) or the installed file after the check.
    std::function<void(json& patch, ReleaseServer& server)> spoil;
    bool source_changed = false;
    std::string reason; // a part of the log line's reason
};

class PatchFallback : public UpdateRun, public ::testing::WithParamInterface<PatchFailureCase> {};

// Installs a first version, then publishes a patched release whose patch is spoiled in one way per
// case. The run must still succeed by downloading the whole file, with a single log line that
// names the reason.
TEST_P(PatchFallback, DownloadsTheWholeFileAndGoesOn) {
    const PatchFailureCase& c = GetParam();
    const std::string v1 = std::string(20'000, 'b') + "one";
    const std::string v2 = std::string(20'000, 'b') + "two, and more";
    ManifestBuilder(server, "1.0.0").file("data.bin", v1).file("other", "1").publish();
    check();
    apply_ok();
    ManifestBuilder release(server, "1.1.0");
    release.file("data.bin", v2).patch("data.bin", v1, v2).file("other", "2");
    json patches = release.doc()["patches"];
    c.spoil(patches["data.bin"][0], server);
    // Only the spoiled patch record goes into the published release; the file list stays as the
    // builder made it.
    release.set("patches", patches).publish();
    const json plan = check();
    // Every case still plans a patch: the damage is found only during the run.
    ASSERT_EQ(plan["actions"][0]["kind"], "patch");
    if (c.source_changed) {
        // Written after the check, so the plan still expects the old content as the patch's
        // source.
        write_file(install_dir() / "data.bin", "changed by hand");
    }
    const auto before = progress().size();
    apply_ok();

    EXPECT_EQ(read_file(install_dir() / "data.bin"), v2);
    EXPECT_EQ(read_file(install_dir() / "other"), "2");
    const auto lines = logs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("patch for data.bin failed (")) << lines[0];
    // An empty reason matches any line, since `find` of an empty string returns 0.
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); downloaded the whole file")) << lines[0];
    // The totals grow by the whole file; no count goes back.
    const auto events = progress();
    // Byte counts only grow during the fallback: the whole file is added to the totals, and no
    // count is reset.
    std::uint64_t last_done = 0;
    for (auto e = events.begin() + static_cast<long>(before); e != events.end(); ++e) {
        EXPECT_GE((*e)["bytes_done"].get<std::uint64_t>(), last_done) << e->dump();
        last_done = (*e)["bytes_done"];
    }
    const std::uint64_t patch_size = plan["actions"][0]["patch"]["size"];
    // The total is the planned patch, plus the whole `data.bin` added by the fallback, plus 1 byte
    // for `other`.
    EXPECT_EQ(events.back()["bytes_total"], patch_size + v2.size() + 1);
    // The last event's count reaches that total exactly.
    EXPECT_EQ(events.back()["bytes_done"], events.back()["bytes_total"]);
    // The patch is of no use afterwards.
    for (const auto& entry : std::filesystem::directory_iterator(downloads())) {
        // Neither the failed patch nor the whole download is left as a `.part` file once the run
        // ends.
        EXPECT_NE(entry.path().extension(), ".part") << "left in the cache: " << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PatchFallback,
    ::testing::Values(
        PatchFailureCase{"missing",
                         [](json& patch, ReleaseServer& server) {
                             // An address the server does not serve answers 404.
                             patch["url"] = server.origin() + "/blob/gone";
                         },
                         false, "bad response from "},
        PatchFailureCase{"damaged",
                         [](json& patch, ReleaseServer&) {
                             // The listed digest no longer matches the downloaded patch bytes.
                             patch["sha256"] = test::sha256_hex("something else");
                         },
                         false, "hash mismatch: expected " + test::sha256_hex("something else")},
        PatchFailureCase{"refused_by_the_tool",
                         [](json& patch, ReleaseServer& server) {
                             // 64 bytes that are no patch at all, listed with their true size and
                             // digest, so the download checks out and the tool refuses the bytes.
                             const std::string garbage(64, 'g');
                             patch["url"] = server.add_blob(garbage);
                             patch["size"] = garbage.size();
                             patch["sha256"] = test::sha256_hex(garbage);
                         },
                         false, ""},
        PatchFailureCase{"wrong_result",
                         [](json& patch, ReleaseServer& server) {
                             // A valid patch from the installed content to other content: the tool
                             // succeeds and the result fails its hash check.
                             const std::string other = test::make_patch(
                                 std::string(20'000, 'b') + "one", std::string(20'000, 'c'));
                             patch["url"] = server.add_blob(other);
                             patch["size"] = other.size();
                             patch["sha256"] = test::sha256_hex(other);
                         },
                         false, "data.bin hash mismatch"},
        PatchFailureCase{"source_changed_after_the_check", [](json&, ReleaseServer&) {}, true,
                         "data.bin (patch source) hash mismatch"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A whole file offered in a compressed form: used when this launcher knows the form, and the
// file itself downloaded in the same run when that form cannot be had or does not make the file.
struct CompressedCase {
    const char* name;
    std::string algorithm;
    // The compressed form's bytes for the file's content.
    std::function<std::string(const std::string& content)> form;
    bool gone = false;           // the form's address answers 404
    bool uses_form = true;       // the install comes from the form
    std::string log_reason = ""; // a part of the log line when the file itself was downloaded
};

class CompressedInstall : public UpdateRun, public ::testing::WithParamInterface<CompressedCase> {};

// For a known algorithm the plan counts the compressed form, otherwise the whole file. The run
// falls back to the file itself, in the same run, when the form is missing or does not decompress
// to the file.
TEST_P(CompressedInstall, ComesFromTheFormOrTheFileItself) {
    const CompressedCase& c = GetParam();
    const std::string content = std::string(100'000, 'z') + "end";
    const std::string form = c.form(content);
    ManifestBuilder release(server, "1.0.0");
    release.file("data/world.txt", content).compressed(c.algorithm, form);
    if (c.gone) {
        json files = release.doc()["files"];
        // Points the compressed form at an address the server answers with 404.
        files[0]["compressed"]["url"] = server.origin() + "/blob/gone";
        release.set("files", files);
    }
    release.publish();
    const json plan = check();
    // Only `zstd` is known; a form in any other algorithm is skipped at the check, so it is never
    // requested and no log line is written.
    const bool known = c.algorithm == "zstd";
    EXPECT_EQ(plan["download_bytes"], known ? form.size() : content.size());
    apply_ok();

    EXPECT_EQ(read_file(install_dir() / "data/world.txt"), content);
    std::set<std::string> fetched;
    for (const auto& request : server.blob_requests()) {
        // Blob paths end in the digest of the blob's content, so these names show which of the two
        // was fetched.
        fetched.insert(request.path.substr(std::string("/blob/").size()));
    }
    EXPECT_EQ(fetched.contains(test::sha256_hex(content)), !c.uses_form);
    // The form is requested only when its algorithm is known and its address exists.
    EXPECT_EQ(fetched.contains(test::sha256_hex(form)), known && !c.gone);
    const auto lines = logs();
    if (c.log_reason.empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(
            lines[0].starts_with("the compressed form of data/world.txt could not be used ("))
            << lines[0];
        EXPECT_NE(lines[0].find(c.log_reason), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("); downloading the file itself")) << lines[0];
    }
    // The counts end where their totals do, whichever way the file came.
    EXPECT_EQ(progress().back()["bytes_done"], progress().back()["bytes_total"]);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CompressedInstall,
    ::testing::Values(
        CompressedCase{"zstd", "zstd", [](const std::string& s) { return test::zstd_frame(s); }},
        CompressedCase{"unknown_algorithm", "brotli",
                       [](const std::string& s) { return test::zstd_frame(s); }, false, false},
        CompressedCase{"makes_more_than_the_file", "zstd",
                       [](const std::string& s) { return test::zstd_frame(s + "more"); }, false,
                       false, "is damaged"},
        CompressedCase{"gone", "zstd", [](const std::string& s) { return test::zstd_frame(s); },
                       true, false, "bad response from"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// An interrupted download of a compressed form resumes from where it stopped, on the same address.
TEST_F(UpdateRun, AnInterruptedCompressedDownloadResumes) {
    // Hardly compressible, so that its form is long enough to be cut off in the middle.
    std::string noisy;
    for (std::size_t i = 0; i < 200'000; ++i) {
        // Fills 200,000 bytes from a multiplicative sequence, keeping bits above the lowest 13 of
        // each product.
        noisy.push_back(static_cast<char>((i * 2654435761u) >> 13));
    }
    const std::string form = test::zstd_frame(noisy);
    ManifestBuilder(server, "1.0.0").file("noise.bin", noisy).compressed("zstd", form).publish();
    check();
    // The first apply fails with half the form received and keeps those bytes.
    server.drop_next_after(form.size() / 2);
    const auto outcome = run("apply_update");
    ASSERT_FALSE(outcome.ok);
    apply_ok();
    EXPECT_EQ(read_file(install_dir() / "noise.bin"), noisy);
    const auto requests = server.blob_requests();
    // Exactly two requests: the cut one and the one that resumes it, with no whole-file download.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, requests[1].path);
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(form.size() / 2) + "-");
}

// A destination that cannot be replaced is retried several times with growing pauses, then the run
// fails with an I/O error at that path.
TEST_F(UpdateRun, DestinationThatCannotBeReplaced) {
    ManifestBuilder(server, "1.0.0").file("locked/file.dat", "new content").publish();
    check();
    // A non-empty directory where the file belongs cannot be renamed over.
    write_file(install_dir() / "locked" / "file.dat" / "inside", "x");
    UpdateRunOptions options;
    std::vector<std::chrono::milliseconds> waits;
    // The pauses are recorded instead of slept, so the test does not wait.
    options.wait = [&](std::chrono::milliseconds pause) { waits.push_back(pause); };
    try {
        apply_update(*state, host, options);
        ADD_FAILURE() << "the file was put in place";
    } catch (const LauncherError& error) {
        EXPECT_EQ(error.display().rfind(
                      "io error at " + (install_dir() / "locked" / "file.dat").string() + ": ", 0),
                  0u)
            << error.display();
    }
    // Five attempts with growing waits between them.
    using std::chrono::milliseconds;
    // Five attempts leave four pauses, each 120 ms longer than the one before.
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(120), milliseconds(240),
                                                milliseconds(360), milliseconds(480)}));
    // The temporary goes; the verified download stays for the next run.
    EXPECT_FALSE(std::filesystem::exists(install_dir() / "locked" / "file.dat.brimvaletmp"));
    // The download was verified before the move failed, so it stays in the cache for the next run.
    EXPECT_TRUE(std::filesystem::exists(downloads() / (test::sha256_hex("new content") + ".part")));
}

// A recorded path that leads outside the install folder is listed as removed but left on disk, and
// folders emptied by removals are pruned.
TEST_F(UpdateRun, RemovalsStayInsideAndPruneEmptyDirectories) {
    ManifestBuilder(server, "1.0.0").file("keep", "k").file("old/deep/gone.txt", "g").publish();
    check();
    apply_ok();
    InstallState installed = load_install_state(install_dir());
    // Adds a record for a file one level above the install folder, beside the `stable` folder.
    installed.files["../outside.txt"] = {"00", 1, 1};
    save_install_state(install_dir(), installed);
    write_file(dir / "data" / "client" / "outside.txt", "not the launcher's");

    ManifestBuilder(server, "1.1.0").file("keep", "k").publish();
    const json plan = check();
    // The removed list is sorted and includes the outside path as recorded.
    EXPECT_EQ(plan["removed"], json({"../outside.txt", "old/deep/gone.txt"}));
    apply_ok();
    EXPECT_FALSE(std::filesystem::exists(install_dir() / "old"));
    // The file outside the install folder is not deleted, though its record is dropped.
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "client" / "outside.txt"));
    installed = load_install_state(install_dir());
    EXPECT_EQ(installed.files.size(), 1u);
    EXPECT_TRUE(installed.files.contains("keep"));
}

// What a folder of the install directory holds, looked at through the platform layer (the test's
// own file calls on Windows stop at 260 characters of path).
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    const auto opened = platform::Dir::open(folder);
    if (!opened) {
        ADD_FAILURE() << "cannot open " << folder;
        return {};
    }
    const auto names = opened->list({});
    EXPECT_TRUE(names);
    return names ? *names : std::vector<std::string>{};
}

// Windows takes Data.pak and data.pak for one file: a release that renames a file or a folder
// only by case lists the file the install holds, and the old name must not be deleted with it.
// Elsewhere the run is asked to treat names as Windows does; there the old names are files of
// their own until the run gives them the new spelling.
TEST_F(UpdateRun, ARenameByCaseAloneKeepsEveryFileUnderItsNewName) {
    ManifestBuilder(server, "1.0.0")
        .file("Data.pak", "pak bytes")
        .file("Maps/level1.map", "map bytes")
        .file("Maps/Old.map", "dropped")
        .file("Readme.txt", "old text")
        .publish();
    check();
    apply_ok();
    write_file(install_dir() / "Maps" / "mine.sav", "the player's");

    ManifestBuilder(server, "1.1.0")
        .file("data.pak", "pak bytes")
        .file("maps/level1.map", "map bytes")
        .file("README.txt", "new text")
        .publish();
    const json plan = check();
    // All four old spellings are listed as removed, in sorted order, though three of them name
    // files that stay.
    EXPECT_EQ(plan["removed"], json({"Data.pak", "Maps/Old.map", "Maps/level1.map", "Readme.txt"}));
    // On systems that follow the Windows rules the check already matches the renamed files;
    // elsewhere the plan may differ, so only the run is checked there.
    if (platform::names_follow_windows_rules()) {
        // Found current under their new names; only the changed text is fetched.
        ASSERT_EQ(plan["actions"].size(), 1u) << plan.dump();
        EXPECT_EQ(plan["actions"][0]["file"]["path"], "README.txt");
    }
    const auto downloads_before = server.blob_requests().size();
    UpdateRunOptions options;
    // Makes the run treat names as Windows does on every system, so the result below is the same
    // everywhere.
    options.windows_names = true;
    apply_update(*state, host, options);
    EXPECT_EQ(server.blob_requests().size(), downloads_before + 1) << "only README.txt";

    const auto top = names_in(install_dir());
    const std::set<std::string> top_names(top.begin(), top.end());
    EXPECT_TRUE(top_names.contains("data.pak") && top_names.contains("maps") &&
                top_names.contains("README.txt"));
    // None of the old spellings remains, neither for files nor for the folder.
    EXPECT_FALSE(top_names.contains("Data.pak") || top_names.contains("Maps") ||
                 top_names.contains("Readme.txt"));
    const auto maps = names_in(install_dir() / "maps");
    EXPECT_EQ(std::set<std::string>(maps.begin(), maps.end()),
              (std::set<std::string>{"level1.map", "mine.sav"}));
    EXPECT_EQ(read_file(install_dir() / "data.pak"), "pak bytes");
    EXPECT_EQ(read_file(install_dir() / "maps" / "level1.map"), "map bytes");
    EXPECT_EQ(read_file(install_dir() / "maps" / "mine.sav"), "the player's");
    EXPECT_EQ(read_file(install_dir() / "README.txt"), "new text");

    const InstallState installed = load_install_state(install_dir());
    EXPECT_EQ(installed.version, "1.1.0");
    std::set<std::string> recorded;
    for (const auto& [path, file] : installed.files) {
        recorded.insert(path);
    }
    // Only the new spellings are recorded, and a further check finds nothing to do.
    EXPECT_EQ(recorded, (std::set<std::string>{"README.txt", "data.pak", "maps/level1.map"}));
    EXPECT_TRUE(check()["up_to_date"]);
}

// A dropped path written another way than the listed one ("./a.txt" for a.txt) is the same file
// on every system: it stays, and its record moves to the listed path.
TEST_F(UpdateRun, ADroppedPathNamingAListedFileDeletesNothing) {
    ManifestBuilder(server, "1.0.0").file("./a.txt", "a").file("b.txt", "b").publish();
    check();
    apply_ok();
    ManifestBuilder(server, "1.1.0").file("a.txt", "a").publish();
    const json plan = check();
    // The check lists `./a.txt` as removed; the run still keeps the file, and only `b.txt`
    // disappears.
    EXPECT_EQ(plan["removed"], json({"./a.txt", "b.txt"}));
    apply_ok();
    EXPECT_EQ(read_file(install_dir() / "a.txt"), "a");
    EXPECT_FALSE(std::filesystem::exists(install_dir() / "b.txt"));
    const InstallState installed = load_install_state(install_dir());
    ASSERT_EQ(installed.files.size(), 1u);
    EXPECT_TRUE(installed.files.contains("a.txt"));
    EXPECT_TRUE(check()["up_to_date"]);
}

// Names of 235, 250 and 255 bytes, plus a 255-byte name built from two-byte UTF-8 characters, are
// installed, patched and removed with no temporaries left behind.
TEST_F(UpdateRun, NamesUpToTheFileSystemsLimitAreInstalledPatchedAndRemoved) {
    // 235 bytes leave room for ".brimvaletmp"; the longer ones are written through a short
    // temporary. The last is 255 bytes of UTF-8 but 130 UTF-16 units, which Windows counts.
    std::string accented;
    // Each pair of bytes is one two-byte UTF-8 character: 125 of them make 250 bytes, and `x.pak`
    // brings the name to 255.
    for (int i = 0; i < 125; ++i) {
        accented += "\xc3\xa9";
    }
    std::vector<std::string> names = {
        std::string(231, 'a') + ".pak",
        std::string(246, 'b') + ".pak",
        std::string(251, 'c') + ".pak",
    };
    // Wine keeps a Windows name in the host's file system, whose limit counts UTF-8 bytes: the
    // temporary beside this name fits Windows (142 units) but not Linux below Wine (267 bytes).
    if (!test::running_under_wine()) {
        names.push_back(accented + "x.pak");
    }
    // Both versions of a file share a 20,000-byte prefix and differ only at the end, so a patch
    // between them is small.
    const auto content = [](const std::string& name, const std::string& version) {
        return std::string(20'000, name[0]) + name + " of " + version;
    };
    ManifestBuilder v1(server, "1.0.0");
    ManifestBuilder v2(server, "2.0.0");
    v1.file("kept", "k");
    v2.file("kept", "k");
    for (const auto& name : names) {
        v1.file("data/" + name, content(name, "1"));
        v2.file("data/" + name, content(name, "2"))
            .patch("data/" + name, content(name, "1"), content(name, "2"));
    }
    // Checks that every listed file is on disk with its digest and recorded, and that no temporary
    // is left: neither the long `brimvaletmp` form, nor the short `.bvtmp-` form, nor a patch
    // tool's file, nor a `patch-` file in the downloads.
    const auto expect_installed = [&](const ManifestBuilder& release) {
        const InstallState installed = load_install_state(install_dir());
        EXPECT_EQ(installed.files.size(), release.doc()["files"].size());
        for (const auto& file : release.doc()["files"]) {
            const std::string path = file["path"];
            EXPECT_EQ(hash_file(install_dir() / platform::path_from_utf8(path)), file["sha256"]);
            EXPECT_EQ(installed.files.at(path).sha256, file["sha256"]);
        }
        for (const auto& folder : {install_dir(), install_dir() / "data"}) {
            for (const auto& name :
                 std::filesystem::exists(folder) ? names_in(folder) : std::vector<std::string>{}) {
                EXPECT_EQ(name.find("brimvaletmp"), std::string::npos) << name;
                EXPECT_FALSE(name.starts_with(".bvtmp-")) << name;
                EXPECT_EQ(name.find("hpatchz"), std::string::npos) << name;
            }
        }
        for (const auto& name : names_in(downloads())) {
            EXPECT_FALSE(name.starts_with("patch-")) << name;
        }
    };

    v1.publish();
    // One action per long name, plus one for `kept`.
    EXPECT_EQ(check()["actions"].size(), names.size() + 1);
    apply_ok();
    expect_installed(v1);

    // Temporaries an interrupted run left behind are written over. The Dir that makes them is
    // gone before the run: a Dir holds the folders it walked to for as long as it lives.
    {
        // Places a stale temporary at the exact name the run will use for each file; the run must
        // write over it rather than fail.
        const platform::Dir install = open_install_dir(install_dir());
        for (const auto& name : names) {
            auto leftover = install.create_new(
                install_temporary(std::filesystem::path("data") / platform::path_from_utf8(name)));
            ASSERT_TRUE(leftover);
            ASSERT_TRUE(leftover->write_all("left over", 9));
        }
    }
    v2.publish();
    const json plan = check();
    // `kept` is unchanged, so only the long names are planned, each as a patch.
    ASSERT_EQ(plan["actions"].size(), names.size());
    for (const auto& action : plan["actions"]) {
        EXPECT_EQ(action["kind"], "patch") << action["file"]["path"];
    }
    apply_ok();
    expect_installed(v2);

    ManifestBuilder v3(server, "3.0.0");
    v3.file("kept", "k");
    v3.publish();
    // The third release drops every long name, so the run removes them all and prunes the emptied
    // `data` folder.
    EXPECT_EQ(check()["removed"].size(), names.size());
    apply_ok();
    expect_installed(v3);
    EXPECT_FALSE(std::filesystem::exists(install_dir() / "data"));
}

// A cache file that already holds the complete content is used without any request, and it is
// reported as one event at 100% before `done`.
TEST_F(UpdateRun, ReusedCacheFileSendsOneEvent) {
    const std::string content(1000, 'z');
    ManifestBuilder(server, "1.0.0").file("z.bin", content).publish();
    check();
    write_file(downloads() / (test::sha256_hex(content) + ".part"), content);
    apply_ok();
    EXPECT_TRUE(server.blob_requests().empty());
    const auto events = progress();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        host.events_named("brimvale://progress")[0].payload_text,
        R"({"phase":"download","file":"z.bin","index":1,"total":1,"bytes_done":1000,"bytes_total":1000,"percent":100.0})");
}

// Small files arriving whole produce one event each, with cumulative counts as if downloaded one
// after another.
TEST_F(UpdateRun, EventsOfThreeSmallFilesAreThoseOfOneDownloadAtATime) {
    ManifestBuilder(server, "1.0.0")
        .file("f1", std::string(100, '1'))
        .file("f2", std::string(200, '2'))
        .file("f3", std::string(300, '3'))
        .publish();
    check();
    apply_ok();
    // One event per file, as each arrives in one piece, with the byte counts of a run that
    // downloads one file after the other; then "done".
    const std::vector<std::tuple<std::string, std::string, int, std::uint64_t>> expected = {
        {"download", "f1", 1, 100},
        {"download", "f2", 2, 300},
        {"download", "f3", 3, 600},
        {"done", "", 3, 600},
    };
    const auto events = progress();
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [phase, file, index, bytes_done] = expected[i];
        EXPECT_EQ(events[i]["phase"], phase) << i;
        EXPECT_EQ(events[i]["file"], file) << i;
        EXPECT_EQ(events[i]["index"], index) << i;
        EXPECT_EQ(events[i]["total"], 3) << i;
        EXPECT_EQ(events[i]["bytes_done"], bytes_done) << i;
        EXPECT_EQ(events[i]["bytes_total"], 600) << i;
        // The percentage is bytes_done × 100 / 600, which is bytes_done / 6; for example 300 bytes
        // give 50.
        EXPECT_DOUBLE_EQ(events[i]["percent"].get<double>(), static_cast<double>(bytes_done) / 6.0)
            << i;
    }
}

// The install directory as a crash at this moment would leave it, taken from an event.
struct Snapshot {
    std::filesystem::path copy;
    bool taken = false;
};

// Finished files are recorded in batches of three, so a crash loses at most the files after the
// last batch, and the next check finds those by their digest.
TEST_F(UpdateRun, CheckpointsRecordFinishedFilesInBatchesAndACrashLosesOnlyTheLastBatch) {
    ManifestBuilder release(server, "1.0.0");
    std::vector<std::string> paths;
    for (int i = 1; i <= 7; ++i) {
        paths.push_back("f" + std::to_string(i));
        release.file(paths.back(), std::string(100 + i, static_cast<char>('a' + i)));
    }
    release.publish();
    check();
    UpdateRunOptions options;
    options.checkpoint_files = 3;
    // An interval of one hour never triggers in this test, so only the count of three finished
    // files writes the state.
    options.checkpoint_interval = std::chrono::hours(1);

    // When the download of file k is reported, files 1 to k-1 are in place; the state on disk
    // holds those of the last full batch of three.
    std::map<int, std::size_t> recorded;
    // Index 4: right after a checkpoint; index 6: two files past it.
    std::map<int, Snapshot> crashes = {{4, {dir / "crash-4"}}, {6, {dir / "crash-6"}}};
    host.on_event = [&](std::string_view name, const json& e) {
        if (name != "brimvale://progress" || e["phase"] != "download") {
            return;
        }
        const int index = e["index"];
        // When file k is reported, the state holds the largest multiple of three not above k−1: at
        // index 4 it holds 3, and at index 7 it holds 6.
        recorded.emplace(index, load_install_state(install_dir()).files.size());
        if (auto it = crashes.find(index); it != crashes.end() && !it->second.taken) {
            // Copies the install folder as a crash at that moment would leave it.
            std::filesystem::copy(install_dir(), it->second.copy,
                                  std::filesystem::copy_options::recursive);
            it->second.taken = true;
        }
    };
    apply_update(*state, host, options);
    host.on_event = nullptr;
    EXPECT_EQ(recorded,
              (std::map<int, std::size_t>{{1, 0}, {2, 0}, {3, 0}, {4, 3}, {5, 3}, {6, 3}, {7, 6}}));
    EXPECT_EQ(load_install_state(install_dir()).files.size(), 7u);

    // After either crash the state holds exactly the first batch, and the next check plans
    // only the files not yet in place: those after the batch are found by their digest.
    for (const auto& [index, snapshot] : crashes) {
        SCOPED_TRACE("crash at file " + std::to_string(index));
        ASSERT_TRUE(snapshot.taken);
        // Puts the snapshot back in place of the finished install.
        std::filesystem::remove_all(install_dir());
        std::filesystem::copy(snapshot.copy, install_dir(),
                              std::filesystem::copy_options::recursive);
        const InstallState kept = load_install_state(install_dir());
        EXPECT_EQ(kept.files.size(), 3u);
        for (const auto& path : {"f1", "f2", "f3"}) {
            EXPECT_TRUE(kept.files.contains(path)) << path;
        }
        std::vector<std::string> planned;
        const json plan = check();
        for (const auto& action : plan["actions"]) {
            planned.push_back(action["file"]["path"]);
        }
        // The plan starts at the crash's file: after the crash at 6, `f4` and `f5` were on disk
        // though not recorded, so they are matched by digest and only `f6` and `f7` are planned.
        EXPECT_EQ(planned, std::vector<std::string>(paths.begin() + (index - 1), paths.end()));
        apply_update(*state, host, options);
        EXPECT_TRUE(check()["up_to_date"]);
    }
}

// A cancel saves every file that finished, not only the last full batch of three, and leaves the
// version empty.
TEST_F(UpdateRun, ARunEndingEarlySavesWhatItFinished) {
    ManifestBuilder release(server, "1.0.0");
    for (int i = 1; i <= 7; ++i) {
        release.file("f" + std::to_string(i), std::string(50, static_cast<char>('a' + i)));
    }
    release.publish();
    check();
    UpdateRunOptions options;
    options.checkpoint_files = 3;
    options.checkpoint_interval = std::chrono::hours(1);
    host.on_event = [&](std::string_view name, const json& e) {
        if (name == "brimvale://progress" && e["index"] == 5) {
            state->raise_cancel(); // file 5 is complete already and still goes in place
        }
    };
    try {
        apply_update(*state, host, options);
        ADD_FAILURE() << "the run was not cancelled";
    } catch (const LauncherError& error) {
        EXPECT_EQ(error.display(), "cancelled");
    }
    const InstallState kept = load_install_state(install_dir());
    // Five files are kept, two more than the batch recorded at three.
    EXPECT_EQ(kept.files.size(), 5u);
    EXPECT_EQ(kept.version, "");
}

// Several downloads run at the same time; a cancel keeps each one's partial cache file, and the
// next run resumes each from its own size.
TEST_F(UpdateRun, CancelWithSeveralTransfersInFlightKeepsTheirCacheFilesForTheNextRun) {
    ManifestBuilder release(server, "2.0.0");
    std::vector<std::string> contents;
    for (int i = 1; i <= 6; ++i) {
        contents.push_back(std::string(256 * 1024, static_cast<char>('a' + i)));
        release.file("f" + std::to_string(i), contents.back());
    }
    release.publish();
    check();
    server.slow_down(8 * 1024);
    host.on_event = [&](std::string_view name, const json& e) {
        // The cancel comes once the run has counted 64 KiB in total, while all six files are still
        // arriving slowly.
        if (name == "brimvale://progress" && e["bytes_done"].get<std::uint64_t>() >= 64 * 1024) {
            state->raise_cancel();
        }
    };
    EXPECT_EQ(apply_error(), "cancelled");
    host.on_event = nullptr;
    // No file finished, so nothing is recorded.
    EXPECT_TRUE(load_install_state(install_dir()).files.empty());

    std::map<std::string, std::uint64_t> kept;
    for (const auto& content : contents) {
        const auto part = downloads() / (test::sha256_hex(content) + ".part");
        std::error_code ec;
        const auto size = std::filesystem::file_size(part, ec);
        // Only files whose download had started have a non-empty `.part` file, each shorter than
        // its content.
        if (!ec && size > 0) {
            EXPECT_LT(size, content.size());
            kept[part.filename().string()] = size;
        }
    }
    EXPECT_GE(kept.size(), 2u) << "several transfers were running";

    server.slow_down(0);
    const auto before = server.blob_requests().size();
    check();
    apply_ok();
    const auto requests = server.blob_requests();
    for (const auto& [name, size] : kept) {
        // A cache file's name starts with its 64-character hex digest, which also appears in the
        // blob's address.
        const std::string digest = name.substr(0, 64);
        bool resumed = false;
        for (std::size_t i = before; i < requests.size(); ++i) {
            resumed = resumed || (requests[i].path.find(digest) != std::string::npos &&
                                  requests[i].range == "bytes=" + std::to_string(size) + "-");
        }
        EXPECT_TRUE(resumed) << name;
    }
    for (std::size_t i = 0; i < contents.size(); ++i) {
        EXPECT_TRUE(read_file(install_dir() / ("f" + std::to_string(i + 1))) == contents[i]);
    }
}

// Inode numbers, link counts and /dev/shm are POSIX; Windows links its verified files through
// the same platform call, checked by the runs above.
#ifndef _WIN32
// A folder on another file system than the test's own, when the machine has one (/dev/shm).
class ForeignDir {
public:
    // Makes a unique folder under `/dev/shm`; when that fails the path stays empty and the
    // cross-file-system case is skipped.
    ForeignDir() {
        std::string pattern = "/dev/shm/brimvale-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    // Deletes the folder and everything in it; errors are ignored.
    ~ForeignDir() {
        std::error_code ec;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ec);
        }
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// On one file system the verified download is linked into place, so the installed file has the
// cache file's inode and the cache name is removed; on another file system it is copied, giving a
// new inode.
TEST_F(UpdateRun, AVerifiedDownloadIsLinkedIntoPlaceOrCopiedAcrossFileSystems) {
    const ForeignDir foreign;
    const auto own_fs = platform::file_system_id(dir.path());
    std::optional<std::uint64_t> foreign_fs;
    if (!foreign.path().empty()) {
        if (const auto id = platform::file_system_id(foreign.path())) {
            foreign_fs = *id;
        }
    }
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> install_dir;
        bool same_file;
    };
    std::vector<Case> cases = {{"same file system", std::nullopt, true}};
    if (foreign_fs && own_fs && *foreign_fs != *own_fs) {
        cases.push_back({"another file system", foreign.path() / "game", false});
    } else {
        std::printf("no second file system here: the copy across file systems is not tried\n");
    }
    const std::string content(4096, 'q');
    const std::string digest = test::sha256_hex(content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = state->settings();
        settings.install_dir = c.install_dir;
        state->replace_settings(settings);
        const auto target = install_dir_for(state->data_dir(), settings);
        std::filesystem::remove_all(target);
        // Nor does the install of the case before offer the file for a copy: it is downloaded.
        std::filesystem::remove_all(state->data_dir() / "client");
        ManifestBuilder(server, "1.0.0").file("data/q.bin", content).publish();
        check();
        ino_t cached = 0;
        // Keeps the inode of the cache file as long as it exists while events arrive, that is,
        // before it moves into place.
        host.on_event = [&](std::string_view name, const json&) {
            struct stat info {};
            if (name == "brimvale://progress" &&
                ::stat((downloads() / (digest + ".part")).c_str(), &info) == 0) {
                cached = info.st_ino;
            }
        };
        apply_ok();
        host.on_event = nullptr;
        EXPECT_EQ(read_file(target / "data/q.bin"), content);
        EXPECT_FALSE(std::filesystem::exists(downloads() / (digest + ".part")));
        struct stat info {};
        ASSERT_EQ(::stat((target / "data/q.bin").c_str(), &info), 0);
        ASSERT_NE(cached, 0u);
        EXPECT_EQ(info.st_ino == cached, c.same_file);
        // A link count of 1 shows that the cache name no longer points at the installed file.
        EXPECT_EQ(info.st_nlink, 1u);
    }
}
#endif

// Linking fails over to copying where the file system cannot link, and nowhere else, whichever
// system's numbers carry the reason: on Windows 1 and 31 are other errors than EPERM and EMLINK.
TEST(UpdateRunLinks, CopiesOnlyWhereTheFileSystemCannotLink) {
    const auto generic = [](std::errc code) { return std::make_error_code(code); };
    struct Case {
        std::error_code code;
        bool copies;
    };
    std::vector<Case> cases = {
        {generic(std::errc::cross_device_link), true},
        {generic(std::errc::too_many_links), true},
        {generic(std::errc::operation_not_supported), true},
        {generic(std::errc::function_not_supported), true},
        {generic(std::errc::permission_denied), false},
        {generic(std::errc::no_space_on_device), false},
        {generic(std::errc::no_such_file_or_directory), false},
        {generic(std::errc::too_many_symbolic_link_levels), false},
    };
#ifdef _WIN32
    const auto system = [](int value) { return std::error_code(value, std::system_category()); };
    cases.insert(cases.end(), {
                                  {system(17), true},   // ERROR_NOT_SAME_DEVICE
                                  {system(1), true},    // ERROR_INVALID_FUNCTION: no hard links
                                  {system(50), true},   // ERROR_NOT_SUPPORTED
                                  {system(1142), true}, // ERROR_TOO_MANY_LINKS
                                  {system(31), false},  // ERROR_GEN_FAILURE
                                  {system(18), false},  // ERROR_NO_MORE_FILES
                                  {system(5), false},   // ERROR_ACCESS_DENIED
                                  {system(112), false}, // ERROR_DISK_FULL
                              });
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.message());
        EXPECT_EQ(copies_instead_of_linking(platform::error_of("link", "x", c.code).reason),
                  c.copies);
    }
    // A file system that makes no hard links refuses them with EPERM on Linux, which Dir::link_in
    // reports as `unsupported`.
    EXPECT_TRUE(copies_instead_of_linking(platform::Reason::unsupported));
    EXPECT_FALSE(copies_instead_of_linking(platform::Reason::is_link));
}

// The live channel installed, the test channel shares two of its three files: those are copied
// from the live install, only the third is downloaded.
class LocalCopyRun : public UpdateRun {
protected:
    // Installs the stable channel, publishes a test-channel release that shares the game and the
    // world file with it, switches to that channel, and clears the events of the first install.
    LocalCopyRun() {
        ManifestBuilder(server, "1.0.0")
            .file("bin/game", shared_game, true)
            .file("data/world.pak", shared_world)
            .file("README", "live readme")
            .entry_point("bin/game")
            .publish("client/stable");
        check();
        apply_ok();
        ManifestBuilder(server, "1.1.0-ptr")
            .file("bin/game", shared_game, true)
            .file("data/world.pak", shared_world)
            .file("README", "test readme")
            .entry_point("bin/game")
            .publish("client/ptr");
        Settings settings = state->settings();
        settings.channel = "ptr";
        state->replace_settings(settings);
        host.clear_events();
    }

    std::filesystem::path live() const { return state->data_dir() / "client" / "stable"; }
    std::filesystem::path ptr() const { return state->data_dir() / "client" / "ptr"; }

    // The blobs fetched since `before` requests.
    std::set<std::string> fetched_since(std::size_t before) const {
        // Names the blobs requested from index `before` onward, by the digest at the end of each
        // path.
        std::set<std::string> out;
        const auto requests = server.blob_requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            out.insert(requests[i].path.substr(std::string("/blob/").size()));
        }
        return out;
    }

    const std::string shared_game = "#!/bin/sh\necho game\n" + std::string(3000, 'g');
    const std::string shared_world = std::string(2 * 1024 * 1024 + 17, 'w');
};

// The two shared files are planned as local copies from the live install, and only the changed
// README is downloaded.
TEST_F(LocalCopyRun, SharedFilesAreCopiedFromTheOtherChannelsInstall) {
    const json plan = check();
    ASSERT_EQ(plan["actions"].size(), 3u);
    EXPECT_EQ(plan["actions"][0]["kind"], "local");
    EXPECT_EQ(plan["actions"][0]["source"], (live() / "bin" / "game").string());
    EXPECT_EQ(plan["actions"][1]["kind"], "local");
    EXPECT_EQ(plan["actions"][2]["kind"], "full");
    // Only the 11 bytes of the test README are downloaded.
    EXPECT_EQ(plan["download_bytes"], std::string("test readme").size());
    // The disk space counts every file the install will hold, copies included.
    EXPECT_EQ(plan["disk_bytes"], shared_game.size() + shared_world.size() + 11);
    EXPECT_TRUE(plan["free_bytes"].is_number_unsigned());

    const auto before = server.blob_requests().size();
    apply_ok();
    EXPECT_EQ(fetched_since(before), std::set<std::string>{test::sha256_hex("test readme")});
    EXPECT_EQ(read_file(ptr() / "bin/game"), shared_game);
    EXPECT_TRUE(read_file(ptr() / "data/world.pak") == shared_world);
    EXPECT_EQ(read_file(ptr() / "README"), "test readme");
    const InstallState installed = load_install_state(ptr());
    EXPECT_EQ(installed.version, "1.1.0-ptr");
    EXPECT_EQ(installed.files.size(), 3u);
#ifndef _WIN32
    struct stat info {};
    ::stat((ptr() / "bin/game").c_str(), &info);
    EXPECT_TRUE(info.st_mode & S_IXUSR) << "a copied program is made executable";
#endif
    // The copy is the run's work too: "copy" events move the bar, and it ends at 100.
    std::uint64_t copied_seen = 0;
    // Copy progress is cumulative, so when `data/world.pak` is copied the count has passed both
    // shared files.
    for (const auto& e : progress()) {
        if (e["phase"] == "copy" && e["file"] == "data/world.pak") {
            copied_seen = std::max(copied_seen, e["bytes_done"].get<std::uint64_t>());
        }
    }
    EXPECT_GE(copied_seen, shared_game.size() + shared_world.size());
    // The final total is the two copied files plus the 11-byte README, and the bar ends at 100.
    EXPECT_EQ(progress().back()["bytes_total"], shared_game.size() + shared_world.size() + 11);
    EXPECT_EQ(progress().back()["percent"], 100.0);
    EXPECT_TRUE(logs().empty()) << logs().front();
    // The live install is untouched.
    EXPECT_EQ(read_file(live() / "README"), "live readme");
    EXPECT_EQ(load_install_state(live()).version, "1.0.0");
}

// A copy source that changed, vanished or stopped being a regular file after the check is found
// during the run, and the file is downloaded in that run with one log line.
TEST_F(LocalCopyRun, ACopyThatChangedGoneOrBecameALinkIsDownloadedInTheSameRun) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> spoil;
        const char* error;
    };
    const Case cases[] = {
        {"changed", [](const auto& f) { write_file(f, std::string(3020, 'x')); }, "hash mismatch"},
#ifdef _WIN32
        {"gone", [](const auto& f) { std::filesystem::remove(f); }, "File not found"},
#else
        {"gone", [](const auto& f) { std::filesystem::remove(f); }, "o such file"},
#endif
#ifndef _WIN32
        {"link",
         [](const auto& f) {
             std::filesystem::rename(f, f.parent_path() / "moved");
             std::filesystem::create_symlink(f.parent_path() / "moved", f);
         },
         "symbolic link"},
        {"fifo",
         [](const auto& f) {
             std::filesystem::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         "not a regular file"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no test-channel install and fresh events, so its check plans the
        // copy again.
        std::filesystem::remove_all(ptr());
        host.clear_events();
        ASSERT_EQ(check()["actions"][0]["kind"], "local");
        // After the check, before the run.
        c.spoil(live() / "bin/game");
        const auto before = server.blob_requests().size();
        apply_ok();
        // Only the game and the README are requested: the world file is still copied from the live
        // install.
        EXPECT_EQ(fetched_since(before), (std::set<std::string>{test::sha256_hex(shared_game),
                                                                test::sha256_hex("test readme")}));
        EXPECT_EQ(read_file(ptr() / "bin/game"), shared_game);
        ASSERT_EQ(logs().size(), 1u);
        EXPECT_TRUE(logs()[0].starts_with("local copy of bin/game failed (")) << logs()[0];
        EXPECT_TRUE(logs()[0].ends_with("); downloaded the file")) << logs()[0];
        EXPECT_NE(logs()[0].find(c.error), std::string::npos) << logs()[0];
        EXPECT_EQ(load_install_state(ptr()).version, "1.1.0-ptr");
        // Back to the live install's own file for the next case.
        std::filesystem::remove(live() / "bin/game");
        std::filesystem::remove(live() / "bin/moved");
        write_file(live() / "bin/game", shared_game);
        InstallState recorded = load_install_state(live());
        recorded.files["bin/game"].mtime =
            mtime_seconds(std::filesystem::last_write_time(live() / "bin/game"));
        save_install_state(live(), recorded);
    }
}

// A run cancelled after it installed some files, started again on the plan made before it (the
// window keeps that plan): what it installed, and what it downloaded in full, is not fetched
// again.
TEST_F(UpdateRun, ARunStartedAgainOnTheSamePlanFetchesNothingItFinished) {
    const std::string big(256 * 1024, 'c');
    ManifestBuilder(server, "2.0.0")
        .file("f1", "one")
        .file("f2", "two")
        .file("f3", big)
        .file("f4", "four")
        .publish();
    check();
    server.slow_down(8 * 1024);
    host.on_event = [&](std::string_view name, const json& e) {
        if (name == "brimvale://progress" && e["file"] == "f3") {
            state->raise_cancel();
        }
    };
    EXPECT_EQ(apply_error(), "cancelled");
    host.on_event = nullptr;
    server.slow_down(0);
    // `f2` must be recorded before the second run starts, or the test would prove nothing about
    // it.
    ASSERT_TRUE(load_install_state(install_dir()).files.contains("f2"));
    const auto before = server.blob_requests();

    apply_ok();
    const auto requests = server.blob_requests();
    for (std::size_t i = before.size(); i < requests.size(); ++i) {
        for (const char* finished : {"one", "two"}) {
            EXPECT_EQ(requests[i].path.find(test::sha256_hex(finished)), std::string::npos)
                << finished << " fetched again";
        }
    }
    for (const auto& [path, bytes] : std::map<std::string, std::string>{
             {"f1", "one"}, {"f2", "two"}, {"f3", big}, {"f4", "four"}}) {
        EXPECT_TRUE(read_file(install_dir() / path) == bytes) << path;
    }
    EXPECT_EQ(load_install_state(install_dir()).version, "2.0.0");
}

// The temporary is the full name plus `.brimvaletmp`; a name with no extension, `.hidden`
// included, gets an extra dot before it.
TEST(UpdateRunNames, TemporaryBesideTheDestination) {
    const std::pair<std::string, std::string> cases[] = {
        {"/i/game.exe", "/i/game.exe.brimvaletmp"},
        {"/i/data.tar.gz", "/i/data.tar.gz.brimvaletmp"},
        {"/i/README", "/i/README..brimvaletmp"},
        {"/i/.hidden", "/i/.hidden..brimvaletmp"},
    };
    for (const auto& [destination, temporary] : cases) {
        EXPECT_EQ(temporary_beside(destination), std::filesystem::path(temporary));
    }
}

// A temporary may be at most 255 bytes long: 242 + 13 and 243 + 12 both make exactly 255, while
// one byte more falls back to `.bvtmp-` and the first 8 hex digits of the path's SHA-256.
TEST(UpdateRunNames, ATemporaryTooLongForTheFileSystemIsShortened) {
    const auto shortened = [](const std::string& path) {
        return "g/.bvtmp-" + test::sha256_hex(path).substr(0, 8);
    };
    const std::string at_limit = "g/" + std::string(242, 'a');
    const std::string past_limit = "g/" + std::string(243, 'a');
    const std::string with_extension = "g/" + std::string(239, 'a') + ".pak";
    const std::string with_extension_past = "g/" + std::string(240, 'a') + ".pak";
    const std::pair<std::string, std::string> cases[] = {
        {"g/README", "g/README..brimvaletmp"},
        {at_limit, at_limit + "..brimvaletmp"},
        {past_limit, shortened(past_limit)},
        {with_extension, with_extension + ".brimvaletmp"},
        {with_extension_past, shortened(with_extension_past)},
    };
    for (const auto& [inside, temporary] : cases) {
        EXPECT_EQ(install_temporary(inside), std::filesystem::path(temporary)) << inside.size();
    }
}

} // namespace
} // namespace brimvale
