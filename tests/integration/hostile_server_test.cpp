// Servers that replay, stretch, flood or starve: what the launcher accepts from the network is
// signed for its address and order, and bounded in size and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/app/commands.hpp"
#include "core/model/error.hpp"
#include "core/model/paths.hpp"
#include "core/model/release_order.hpp"
#include "core/transfer/download.hpp"
#include "core/transfer/http.hpp"
#include "support/recording_host.hpp"
#include "support/release_server.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test::LocalServer;
using test::ManifestBuilder;
using test::ReleaseServer;
using test::sha256_hex;
using test::TempDir;

class SignedOrder : public ::testing::Test {
protected:
    SignedOrder() { restart(); }

    // A new launcher process on the same data directory.
    void restart() {
        Settings settings;
        settings.server_url = server.origin();
        state = std::make_unique<AppState>(dir / "data", std::make_shared<HttpClient>(), settings);
        ensure_working_dirs(state->data_dir());
        host.resource_dir_ = BRIMVALE_BIN_DIR;
    }

    // The check's error message, or "" when it succeeded.
    std::string check(std::string_view command = "check_update") {
        const auto outcome = dispatch(*state, host, command, "{}");
        return outcome.ok ? "" : outcome.value["message"].get<std::string>();
    }

    void publish(const std::string& version, std::optional<std::uint64_t> sequence,
                 const std::string& notes = "", const std::string& kind = "client",
                 const std::string& expires = "") {
        ManifestBuilder release(server, version);
        release.file("game.bin", "content of " + version).set("notes", notes);
        if (sequence) {
            release.set("kind", kind).set("sequence", *sequence);
        }
        if (!expires.empty()) {
            release.set("expires", expires);
        }
        release.publish();
    }

    TempDir dir;
    ReleaseServer server;
    std::unique_ptr<AppState> state;
    test::RecordingHost host;
};

TEST_F(SignedOrder, HostileReleasesAreRefusedAfterTheSignatureHolds) {
    publish("1.0", 1);
    ASSERT_EQ(check(), "");
    publish("2.0", 2);
    ASSERT_EQ(check(), "");
    const auto applied = dispatch(*state, host, "apply_update", "{}");
    ASSERT_TRUE(applied.ok) << applied.value.dump();

    const struct {
        const char* what;
        std::string version;
        std::uint64_t sequence;
        std::string notes;
        std::string kind;
        std::string expires;
        std::string message;
    } steps[] = {
        {"the saved 1.0 envelope served again", "1.0", 1, "", "client", "",
         "the server offered an older release (1.0) than one this launcher already accepted; "
         "refusing to downgrade"},
        {"2.0 changed without a new sequence", "2.0", 2, "changed", "client", "",
         "the server changed release 2.0 without a new sequence"},
        {"the launcher manifest at the client address", "1.0.9", 3, "", "launcher", "",
         "the server sent a launcher manifest where a client manifest was expected"},
        {"an expired release", "3.0", 3, "", "client", "2001-02-03T04:05:06Z",
         "the release information expired on 2001-02-03T04:05:06Z; the server may be out of "
         "date"},
        {"2.0 as it was accepted", "2.0", 2, "", "client", "", ""},
        {"a newer release that has not expired", "3.0", 3, "", "client", "2999-01-01T00:00:00Z",
         ""},
    };
    for (const auto& step : steps) {
        publish(step.version, step.sequence, step.notes, step.kind, step.expires);
        EXPECT_EQ(check(), step.message) << step.what;
    }
    EXPECT_EQ(state->checked_release.copy()->manifest.version, "3.0");

    // What was accepted outlives the process.
    restart();
    publish("2.0", 2);
    EXPECT_EQ(check(), "the server offered an older release (2.0) than one this launcher already "
                       "accepted; refusing to downgrade");
    EXPECT_FALSE(state->checked_release.copy());
}

TEST_F(SignedOrder, ManifestsWithoutTheKeysBehaveAsBefore) {
    publish("2.0", std::nullopt);
    ASSERT_EQ(check(), "");
    const auto applied = dispatch(*state, host, "apply_update", "{}");
    ASSERT_TRUE(applied.ok) << applied.value.dump();
    publish("1.0", std::nullopt);
    EXPECT_EQ(check(), "");
    EXPECT_EQ(state->checked_release.copy()->plan.target_version, "1.0");
    EXPECT_FALSE(fs::exists(accepted_releases_file(state->data_dir())));
}

TEST_F(SignedOrder, TheLauncherAddressWantsALauncherManifest) {
    ManifestBuilder launcher(server, "1.0.3");
    launcher.file("brimvale-launcher", "launcher bytes")
        .entry_point("brimvale-launcher")
        .set("kind", "client")
        .set("sequence", 1)
        .publish("launcher/stable");
    EXPECT_EQ(check("check_launcher_update"),
              "the server sent a client manifest where a launcher manifest was expected");
}

// A server for bodies of any length and speed.
class Hostile : public ::testing::Test {
protected:
    Hostile() {
        auto http = std::make_unique<httplib::Server>();
        http->Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(std::size_t{40} << 20, ' '), "application/json");
        });
        http->Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [](std::size_t, httplib::DataSink& sink) {
                                                 static const std::string block(64 * 1024, 'z');
                                                 return sink.write(block.data(), block.size());
                                             });
        });
        http->Get("/oversized", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(file + std::string(std::size_t{2} << 20, 'z'),
                            "application/octet-stream");
        });
        http->Get("/extra", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(file + "0123456789", "application/octet-stream");
        });
        http->Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return sink.write("t", 1);
                });
        });
        http->Get("/silent", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return sink.is_writable();
                });
        });
        server = std::make_unique<LocalServer>(std::move(http));
    }

    std::string url(std::string_view path) const { return server->origin() + std::string(path); }

    const std::string file = std::string(1000, 'f');
    std::unique_ptr<LocalServer> server;
    TempDir dir;
};

TEST_F(Hostile, ManifestBodiesAreBounded) {
    const HttpClient client;
    for (const char* path : {"/big", "/endless"}) {
        try {
            fetch_manifest(client, url(path));
            ADD_FAILURE() << path << ": fetched";
        } catch (const LauncherError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Network);
            EXPECT_EQ(e.display(),
                      "network: the manifest from " + url(path) + " is larger than 32 MiB");
        }
    }
}

TEST_F(Hostile, DownloadsAreBoundedInSizeAndSpeed) {
    // The real limits; the slow servers meet a rate window short enough for a test. The others
    // keep the real window, so that however busy the machine, their downloads end on their size
    // and bytes, never on a rate they could not reach in a short window.
    Downloader downloader(dir / "downloads");
    HttpLimits short_window = Downloader::default_limits;
    short_window.rate_window = std::chrono::milliseconds(300);
    Downloader impatient(dir / "downloads", short_window);
    const std::string digest = sha256_hex(file);
    const fs::path part = dir / "downloads" / (digest + ".part");
    const std::atomic<bool> cancel{false};
    const struct {
        const char* path;
        ErrorKind kind;
        std::string message;
        bool part_kept;
        Downloader* by;
    } cases[] = {
        {"/oversized", ErrorKind::Network,
         "network: the server sent more than 1000 bytes for " + url("/oversized"), false,
         &downloader},
        {"/endless", ErrorKind::Network,
         "network: the server sent more than 1000 bytes for " + url("/endless"), false,
         &downloader},
        {"/extra", ErrorKind::HashMismatch,
         url("/extra") + " hash mismatch: expected " + digest + ", got " +
             sha256_hex(file + "0123456789"),
         false, &downloader},
        {"/trickle", ErrorKind::Network,
         "network: the download from " + url("/trickle") + " is too slow", true, &impatient},
        {"/silent", ErrorKind::Network,
         "network: the download from " + url("/silent") + " is too slow", true, &impatient},
    };
    for (const auto& c : cases) {
        std::uint64_t largest = 0;
        try {
            c.by->fetch(
                url(c.path), digest, file.size(),
                [&](std::uint64_t done, std::uint64_t) { largest = std::max(largest, done); },
                cancel);
            ADD_FAILURE() << c.path << ": fetched";
        } catch (const LauncherError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.path;
            EXPECT_EQ(e.display(), c.message) << c.path;
        }
        EXPECT_LE(largest, file.size() + (std::uint64_t{1} << 20)) << c.path;
        EXPECT_EQ(fs::exists(part), c.part_kept) << c.path;
        std::error_code ignored;
        fs::remove(part, ignored);
    }
}

TEST(PoisonedPart, AResumedDownloadThatFailsIsFetchedOnceMoreFromTheStart) {
    TempDir dir;
    ReleaseServer server;
    const std::string bytes = std::string(256 * 1024, 'g');
    const std::string url = server.add_blob(bytes);
    Downloader downloader(dir / "downloads");
    const fs::path part = dir / "downloads" / (sha256_hex(bytes) + ".part");
    test::write_file(part, std::string(400, 'X'));

    std::vector<std::uint64_t> done;
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(downloader.fetch(
                  url, sha256_hex(bytes), bytes.size(),
                  [&](std::uint64_t written, std::uint64_t) { done.push_back(written); }, cancel),
              part);
    EXPECT_EQ(test::read_file(part), bytes);
    const auto requests = server.blob_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "bytes=400-");
    EXPECT_EQ(requests[1].range, "");
    // Progress counts on from 400 first, then starts again from the beginning.
    ASSERT_FALSE(done.empty());
    EXPECT_GT(done.front(), 400u);
    EXPECT_NE(std::adjacent_find(done.begin(), done.end(), std::greater<>()), done.end());
    EXPECT_EQ(done.back(), bytes.size());

    // Without a resume, a mismatch is reported at once as before.
    const std::string other_digest = sha256_hex("other");
    try {
        downloader.fetch(
            url, other_digest, bytes.size(), [](std::uint64_t, std::uint64_t) {}, cancel);
        ADD_FAILURE() << "fetched";
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::HashMismatch);
    }
    EXPECT_EQ(server.blob_requests().size(), 3u);
}

} // namespace
} // namespace brimvale
