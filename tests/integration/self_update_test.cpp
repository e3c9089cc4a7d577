/*
 * Integration tests of the launcher's update of its own executable, driven through `dispatch`
 * against a local `ReleaseServer` that serves the launcher manifest of the stable channel. The
 * fixture writes the running build to a fake executable path. Each test publishes a manifest, runs
 * `check_launcher_update`, which stores the manifest in `state->launcher_manifest`, and may then
 * run `apply_launcher_update`, which refuses to start without a stored check. Results are read
 * from the returned JSON, the events the recording host saw, the processes the recording desktop
 * started, and the files left in the downloads folder.
 */
#include <gtest/gtest.h>

#include "core/app/commands.hpp"
#include "core/model/paths.hpp"
#include "core/platform/paths.hpp"
#include "core/transfer/http.hpp"
#include "core/update/self_update.hpp"
#include "support/capabilities.hpp"
#include "support/recording_desktop.hpp"
#include "support/recording_host.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using nlohmann::json;
using test::ManifestBuilder;
using test::read_file;
using test::ReleaseServer;
using test::sha256_hex;
using test::TempDir;
using test::write_file;

// Each build is a little over 40,000 bytes, so a connection dropped after 10,000 bytes leaves the
// download part-way through the file.
const std::string running_build = std::string(40'000, 'L') + "launcher build 1.0.2";
const std::string next_build = std::string(40'000, 'L') + "launcher build 1.0.3 with a fix";

class SelfUpdate : public ::testing::Test {
protected:
    SelfUpdate() {
        Settings settings;
        // Trailing slashes are added on purpose; the first test checks that the request path comes
        // out with them trimmed.
        settings.server_url = server.origin() + "///";
        state = std::make_unique<AppState>(dir / "data", std::make_shared<HttpClient>(), settings);
        // Creates the working folders under the data directory, the downloads folder among them,
        // which the tests inspect for cache files.
        ensure_working_dirs(state->data_dir());
        // The patch tool is looked up in the resource folder; `ApplyRefusals` points it at a
        // folder that does not exist to make the tool missing.
        host.resource_dir_ = BRIMVALE_BIN_DIR;
        // The update compares this file's digest with the manifest's and replaces it in place, so
        // its content stands for the running launcher.
        host.executable_ = dir / "install" / "brimvale-launcher";
        write_file(host.executable_, running_build);
    }

    // The check fails for a manifest whose entry point is not among its files, so every helper
    // manifest lists the executable and names it as the entry point.
    ManifestBuilder launcher(const std::string& version, const std::string& build) {
        ManifestBuilder manifest(server, version);
        manifest.file("brimvale-launcher", build, true).entry_point("brimvale-launcher");
        return manifest;
    }
    CommandOutcome run(std::string_view command) { return dispatch(*state, host, command, "{}"); }
    // Parsing the dump gives the test its own copy of the result to index freely.
    json check_ok() {
        const auto outcome = run("check_launcher_update");
        EXPECT_TRUE(outcome.ok) << outcome.value.dump();
        return json::parse(outcome.value.dump());
    }
    // Failed commands carry an object with a `message`; any other value is returned as its JSON
    // text so the comparison still shows what came back.
    std::string error(std::string_view command) {
        const auto outcome = run(command);
        EXPECT_FALSE(outcome.ok) << command;
        return outcome.value.is_object() ? outcome.value["message"].get<std::string>()
                                         : outcome.value.dump();
    }
    std::filesystem::path downloads() const { return downloads_dir(state->data_dir()); }

    TempDir dir;
    ReleaseServer server;
    std::unique_ptr<AppState> state;
    // `host` is constructed from `desktop`, which is declared first so that it already exists at
    // that point.
    test::RecordingDesktop desktop;
    test::RecordingHost host{desktop};
};

// Availability depends only on whether the manifest's digest for the executable equals the running
// file's digest as text; the version string plays no part.
TEST_F(SelfUpdate, CheckDecidesByContentNotByVersion) {
    const struct {
        std::string version;
        std::string sha_override;
        bool available;
    } cases[] = {
        {"1.0.2", "", true},                         // same version, other content
        {"9.9.9", sha256_hex(running_build), false}, // other version, same content
        {"1.0.3", "", true},
        {"1.0.2",
         [] {
             // The real digest in upper case: an exact text comparison sees it as different, so an
             // update is reported even though the content matches.
             std::string upper = sha256_hex(running_build);
             for (auto& c : upper) {
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             }
             return upper;
         }(),
         true}, // digests compare as exact text
    };
    for (const auto& c : cases) {
        auto manifest = launcher(c.version, next_build);
        auto doc = manifest.doc();
        // An empty override keeps the digest the builder computed for `next_build`.
        if (!c.sha_override.empty()) {
            doc["files"][0]["sha256"] = c.sha_override;
        }
        server.publish("launcher/stable", doc);
        const json info = check_ok();
        EXPECT_EQ(info["available"], c.available) << c.version;
        EXPECT_EQ(info["current_version"], "1.0.2");
        EXPECT_EQ(info["latest_version"], c.version);
        // With no update available the download size is zero; otherwise it is the whole new build,
        // since these manifests offer no patch.
        EXPECT_EQ(info["download_bytes"], c.available ? next_build.size() : 0u);
        // Every successful check replaces the stored manifest, so after each case it holds that
        // case's version.
        ASSERT_TRUE(state->launcher_manifest.copy());
        EXPECT_EQ(state->launcher_manifest.copy()->version, c.version);
    }
    // The request went to the fixed stable launcher channel, slashes of the origin trimmed.
    EXPECT_EQ(server.requests().back().path, "/api/dist/v1/manifest/launcher/stable");
}

// A patch from the running digest to the listed digest replaces the whole download in the reported
// size; patches that do not fit those two digests are ignored.
TEST_F(SelfUpdate, CheckCountsAUsablePatchOnly) {
    auto manifest = launcher("1.0.3", next_build);
    manifest.patch("brimvale-launcher", running_build, next_build);
    server.publish("launcher/stable", manifest.doc());
    const json info = check_ok();
    EXPECT_EQ(info["download_bytes"], manifest.doc()["patches"]["brimvale-launcher"][0]["size"]);

    // A patch that would produce the content already running is never used.
    auto useless = launcher("1.0.3", next_build);
    auto doc = useless.doc();
    // Its source and target are both the running digest, so applying it would change nothing; the
    // check skips it and counts the whole file.
    doc["patches"]["x"] = json::array({{{"path", "brimvale-launcher"},
                                        {"from_sha256", sha256_hex(running_build)},
                                        {"to_sha256", sha256_hex(running_build)},
                                        {"size", 5},
                                        {"sha256", sha256_hex("p")},
                                        {"url", server.origin() + "/blob/none"}}});
    server.publish("launcher/stable", doc);
    EXPECT_EQ(check_ok()["download_bytes"], next_build.size());

    // Nor one that leads to another build than the manifest lists.
    auto elsewhere = launcher("1.0.3", next_build);
    // The patch's target digest belongs to other content than the listed build, so it cannot
    // produce the listed file and is not counted.
    elsewhere.patch("brimvale-launcher", running_build, next_build + " elsewhere");
    server.publish("launcher/stable", elsewhere.doc());
    EXPECT_EQ(check_ok()["download_bytes"], next_build.size());
}

TEST_F(SelfUpdate, CheckFailures) {
    // Nothing has been published yet, so the server answers 404 and the message carries the full
    // manifest address.
    EXPECT_EQ(error("check_launcher_update"),
              "bad response from " + server.origin() +
                  "/api/dist/v1/manifest/launcher/stable: HTTP 404");
    auto doc = launcher("1.0.3", next_build).doc();
    server.publish("launcher/stable", doc);
    check_ok();
    // Pointing the entry point at an unlisted file makes the new manifest invalid; the version
    // change only shows whether the stored manifest was replaced.
    doc["entry_point"] = "elsewhere";
    doc["version"] = "2.0.0";
    server.publish("launcher/stable", doc);
    EXPECT_EQ(error("check_launcher_update"),
              "the launcher manifest does not contain its own entry point file");
    EXPECT_EQ(state->launcher_manifest.copy()->version,
              "1.0.3"); // the slot keeps the last good one
}

// Each refusal happens before any download, so no blob is requested and the executable keeps its
// content.
TEST_F(SelfUpdate, ApplyRefusals) {
    EXPECT_EQ(error("apply_launcher_update"), "check for a launcher update first");
    server.publish("launcher/stable", launcher("1.0.3", next_build).doc());
    check_ok();
    {
        // While this guard is in scope the state counts as busy; it is released at the end of the
        // block, before the next step.
        const BusyGuard running = BusyGuard::acquire(*state);
        EXPECT_EQ(error("apply_launcher_update"), "an update is already running");
    }
    host.resource_dir_ = dir / "no-tools";
    // Only the start of the message is compared (`find` returns 0), since text follows the tool's
    // file name.
    EXPECT_EQ(
        error("apply_launcher_update")
            .find(platform::program_file_name("hpatchz") + " is missing from this installation"),
        0u);
    EXPECT_TRUE(server.blob_requests().empty());
    EXPECT_TRUE(read_file(host.executable_) == running_build);
}

TEST_F(SelfUpdate, WholeFileDownloadResumesAfterADroppedConnection) {
    server.publish("launcher/stable", launcher("1.0.3", next_build).doc());
    check_ok();
    // The server cuts the next blob answer after 10,000 bytes, so the first apply fails part-way.
    server.drop_next_after(10'000);
    EXPECT_EQ(error("apply_launcher_update").rfind("network: ", 0), 0u);
    // Downloads are cached under the content digest with a `.part` suffix, and the bytes already
    // received stay there for the next attempt.
    const auto partial = downloads() / (sha256_hex(next_build) + ".part");
    ASSERT_TRUE(std::filesystem::exists(partial));
    EXPECT_EQ(std::filesystem::file_size(partial), 10'000u);

    ASSERT_TRUE(run("apply_launcher_update").ok);
    // The second apply continues from the kept 10,000 bytes instead of starting over.
    EXPECT_EQ(server.blob_requests().back().range, "bytes=10000-");
    EXPECT_TRUE(read_file(host.executable_) == next_build);
    EXPECT_FALSE(std::filesystem::exists(partial));
    // After a successful replacement neither the partial download nor the staged `-new.exe` file
    // remains.
    EXPECT_FALSE(std::filesystem::exists(downloads() / (sha256_hex(next_build) + "-new.exe")));
}

// The patch path produces the new build, starts it with `--after-self-update` through the desktop,
// and asks the host to exit with status 0.
TEST_F(SelfUpdate, ReplacementThroughAPatchRelaunchesAndExits) {
    auto manifest = launcher("1.0.3", next_build);
    manifest.patch("brimvale-launcher", running_build, next_build);
    server.publish("launcher/stable", manifest.doc());
    check_ok();
    ASSERT_TRUE(run("apply_launcher_update").ok);

    EXPECT_TRUE(read_file(host.executable_) == next_build);
    // Every progress event of the launcher update has one fixed shape: phase `launcher`, one file
    // of one, and the whole build size as the byte total even though only a patch is fetched.
    const auto events = host.events_named("brimvale://progress");
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        EXPECT_EQ(e.payload["phase"], "launcher");
        EXPECT_EQ(e.payload["file"], "Brimvale Launcher");
        EXPECT_EQ(e.payload["index"], 1);
        EXPECT_EQ(e.payload["total"], 1);
        EXPECT_EQ(e.payload["bytes_total"], next_build.size());
    }
    // The last reported percentage stays below 100 on this patch path.
    EXPECT_LT(events.back().payload["percent"].get<double>(), 100.0);
    const auto started = desktop.started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].first, host.executable_);
    EXPECT_EQ(started[0].second, std::vector<std::string>{"--after-self-update"});
    EXPECT_EQ(host.exit_status(), 0);
    EXPECT_TRUE(host.events_named("brimvale://log").empty());
}

TEST_F(SelfUpdate, PatchWhoseOutputHashesWrong) {
    // The manifest lists content that differs from what the patch really produces.
    const std::string published = next_build + " but the manifest names this";
    auto manifest = launcher("1.0.3", published);
    manifest.patch("brimvale-launcher", running_build, next_build);
    // The patch claims to make the published build, so it is chosen; it makes another.
    auto lying = manifest.doc();
    // Claiming the published digest as the target makes the check choose this patch.
    lying["patches"]["brimvale-launcher"][0]["to_sha256"] = sha256_hex(published);
    server.publish("launcher/stable", lying);
    check_ok();
    // The result is hashed before it replaces anything, and the message names the expected and the
    // actual digest.
    EXPECT_EQ(error("apply_launcher_update"), "launcher executable hash mismatch: expected " +
                                                  sha256_hex(published) + ", got " +
                                                  sha256_hex(next_build));
    // On a hash mismatch the staged executable and the downloaded patch are both deleted, the
    // running file is kept, and no exit is recorded.
    EXPECT_FALSE(std::filesystem::exists(downloads() / (sha256_hex(published) + "-new.exe")));
    const std::string patch_sha = manifest.doc()["patches"]["brimvale-launcher"][0]["sha256"];
    EXPECT_FALSE(std::filesystem::exists(downloads() / (patch_sha + ".part")));
    EXPECT_TRUE(read_file(host.executable_) == running_build);
    EXPECT_FALSE(host.exit_status());
}

// Unlike the game's files, a launcher patch the tool refuses is not followed by a whole-file
// download, and the downloaded patch stays in the cache.
TEST_F(SelfUpdate, PatchToolFailureKeepsThePatchAndDoesNotFallBack) {
    if (test::running_under_wine()) {
        // Under Wine the failure sometimes names another error when another test program runs
        // beside it; alone it passes. Linux and Windows itself run it always.
        GTEST_SKIP() << "under Wine the patch tool's failure text depends on what else runs";
    }
    // A damaged patch: the applier refuses it.
    auto manifest = launcher("1.0.3", next_build);
    auto doc = manifest.doc();
    std::string wrong_patch = test::make_patch(running_build, next_build);
    // Halving the patch leaves a file the patch tool refuses to apply.
    wrong_patch.resize(wrong_patch.size() / 2);
    // The record's size and digest match the truncated bytes, so the download itself verifies and
    // the failure comes from the tool.
    doc["patches"]["x"] = json::array({{{"path", "brimvale-launcher"},
                                        {"from_sha256", sha256_hex(running_build)},
                                        {"to_sha256", sha256_hex(next_build)},
                                        {"size", wrong_patch.size()},
                                        {"sha256", sha256_hex(wrong_patch)},
                                        {"url", server.add_blob(wrong_patch)}}});
    server.publish("launcher/stable", doc);
    check_ok();
    EXPECT_EQ(error("apply_launcher_update")
                  .rfind("patch tool failed: hpatchz exited with exit code: ", 0),
              0u);
    EXPECT_TRUE(std::filesystem::exists(downloads() / (sha256_hex(wrong_patch) + ".part")));
    // Blob addresses contain the content digest, so a request for the whole build would contain
    // the digest of `next_build`.
    for (const auto& r : server.blob_requests()) {
        EXPECT_EQ(r.path.find(sha256_hex(next_build)), std::string::npos)
            << "fell back to the whole file";
    }
    EXPECT_TRUE(read_file(host.executable_) == running_build);
}

// The leftover name is the full executable name with `.exe.old` appended, whether or not the name
// already ends in `.exe`.
TEST(SelfUpdateCleanUp, RemovesTheLeftoverName) {
    TempDir dir;
    EXPECT_EQ(leftover_executable("/opt/b/brimvale-launcher"), "/opt/b/brimvale-launcher.exe.old");
    EXPECT_EQ(leftover_executable("C:/b/Brimvale Launcher.exe"), "C:/b/Brimvale Launcher.exe.old");
    write_file(dir / "brimvale-launcher.exe.old", "old image");
    // Removes the leftover beside the given executable; a second call with nothing there must
    // still succeed.
    remove_leftover_executable(dir / "brimvale-launcher");
    EXPECT_FALSE(std::filesystem::exists(dir / "brimvale-launcher.exe.old"));
    remove_leftover_executable(dir / "brimvale-launcher"); // nothing there: still fine
}

} // namespace
} // namespace brimvale
