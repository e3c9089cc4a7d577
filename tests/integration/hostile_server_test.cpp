// Servers that replay, stretch, flood or starve: what the launcher accepts from the network is
// signed for its address and order, and bounded in size and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/app/commands.hpp"
#include "core/model/error.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/release_order.hpp"
#include "core/transfer/download.hpp"
#include "core/transfer/http.hpp"
#include "support/random_bytes.hpp"
#include "support/recording_host.hpp"
#include "support/release_server.hpp"
#include "support/signing.hpp"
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

// Drives the launcher through dispatch, as its commands are invoked, against a ReleaseServer that
// publishes signed manifests. The temporary directory outlives each restart, so tests can check
// what is persisted.
class SignedOrder : public ::testing::Test {
protected:
    // Tests start with a launcher that is ready to dispatch commands.
    SignedOrder() { restart(); }

    // A new launcher process on the same data directory.
    void restart() {
        Settings settings;
        settings.server_url = server.origin();
        // Replacing state drops everything kept in memory; only what was written under dir/data
        // survives, as with a new process.
        state = std::make_unique<AppState>(dir / "data", std::make_shared<HttpClient>(), settings);
        ensure_working_dirs(state->data_dir());
        host.resource_dir_ = BRIMVALE_BIN_DIR;
    }

    // The check's error message, or "" when it succeeded.
    std::string check(std::string_view command = "check_update") {
        const auto outcome = dispatch(*state, host, command, "{}");
        // A failed outcome carries its text under message, and the command is always passed an
        // empty JSON object as its arguments.
        return outcome.ok ? "" : outcome.value["message"].get<std::string>();
    }

    // Without a sequence the manifest carries neither kind nor sequence. Changing notes changes
    // the signed content without changing the version or sequence.
    void publish(const std::string& version, std::optional<std::uint64_t> sequence,
                 const std::string& notes = "", const std::string& kind = "client",
                 const std::string& expires = "") {
        ManifestBuilder release(server, version);
        // The file content depends only on the version, so a republished version ships the same
        // file.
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

// Every envelope here is validly signed, so each refusal below comes from the order, kind or
// expiry checks that run after the signature is verified.
TEST_F(SignedOrder, HostileReleasesAreRefusedAfterTheSignatureHolds) {
    publish("1.0", 1);
    ASSERT_EQ(check(), "");
    publish("2.0", 2);
    ASSERT_EQ(check(), "");
    // Applying 2.0 gives the player an installed release, so the refusals that follow protect
    // something on disk.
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
    // Steps run in order, and no refusal moves the accepted floor. That is why 2.0 republished
    // unchanged still passes and 3.0 with a future expiry is then accepted.
    for (const auto& step : steps) {
        publish(step.version, step.sequence, step.notes, step.kind, step.expires);
        EXPECT_EQ(check(), step.message) << step.what;
    }
    // 3.0, the last check that succeeded, is the release ready to install.
    EXPECT_EQ(state->checked_release.copy()->manifest.version, "3.0");

    // What was accepted outlives the process.
    restart();
    publish("2.0", 2);
    EXPECT_EQ(check(), "the server offered an older release (2.0) than one this launcher already "
                       "accepted; refusing to downgrade");
    EXPECT_FALSE(state->checked_release.copy());
}

// Manifests with no kind or sequence bypass the order checks: a lower version is accepted, and
// nothing is written to the record.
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
    // Marked client although it has an entry point and is published at the launcher address, so it
    // is refused by its kind.
    launcher.file("brimvale-launcher", "launcher bytes")
        .entry_point("brimvale-launcher")
        .set("kind", "client")
        .set("sequence", 1)
        .publish("launcher/stable");
    EXPECT_EQ(check("check_launcher_update"),
              "the server sent a client manifest where a launcher manifest was expected");
}

// The player is on stable 2.0 (sequence 2), installed; the server then sends what a hostile
// mirror or a careless publish could put at the addresses the launcher asks.
TEST_F(SignedOrder, AReleaseIsBoundToTheChannelAndProductAskedFor) {
    publish("2.0", 2);
    ASSERT_EQ(check(), "");
    ASSERT_TRUE(dispatch(*state, host, "apply_update", "{}").ok);
    host.executable_ = dir / "launcher";
    test::write_file(host.executable_, "running launcher");

    const struct {
        const char* what;
        std::string command;
        std::string address;
        std::string kind;
        std::string product;
        std::string channel;
        std::uint64_t sequence;
        std::string message;
    } cases[] = {
        {"ptr's older build at the stable address", "check_update", "client/stable", "client",
         "brimvale", "ptr", 1,
         "the server sent a release of brimvale ptr where brimvale stable was expected"},
        {"ptr's newer build at the stable address", "check_update", "client/stable", "client",
         "brimvale", "ptr", 40,
         "the server sent a release of brimvale ptr where brimvale stable was expected"},
        {"another product signed with the same key", "check_update", "client/stable", "client",
         "brimvale-server", "stable", 3,
         "the server sent a release of brimvale-server stable where brimvale stable was "
         "expected"},
        {"another product's launcher", "check_launcher_update", "launcher/stable", "launcher",
         "brimvale-server", "stable", 3,
         "the server sent a release of brimvale-server stable where brimvale stable was "
         "expected"},
        {"a launcher release of another channel", "check_launcher_update", "launcher/stable",
         "launcher", "brimvale", "ptr", 3,
         "the server sent a release of brimvale ptr where brimvale stable was expected"},
    };
    // Each manifest is validly signed, lists both a game file and a launcher file, and differs
    // from what was asked for only in product or channel. The ptr case with sequence 40 shows that
    // a higher sequence does not get past the binding.
    for (const auto& c : cases) {
        ManifestBuilder release(server, "9.9");
        release.file("game.bin", std::string("content of ") + c.what)
            .file("launcher", std::string("launcher of ") + c.what)
            .entry_point(c.kind == "launcher" ? "launcher" : "")
            .set("kind", c.kind)
            .set("sequence", c.sequence)
            .set("product", c.product)
            .set("channel", c.channel)
            .publish(c.address);
        EXPECT_EQ(check(c.command), c.message) << c.what;
    }
    // Nothing of them was taken: the game and the release ready to install are stable 2.0's.
    EXPECT_EQ(test::read_file(dir / "data/client/stable/game.bin"), "content of 2.0");
    EXPECT_EQ(state->checked_release.copy()->manifest.version, "2.0");
    EXPECT_FALSE(state->launcher_manifest.copy());
}

// The record of accepted releases damaged in the ways a crash, a disk or a hand can damage it:
// the installed release still keeps its older envelope out, and the check says once that it
// rebuilt the record.
TEST_F(SignedOrder, ADamagedRecordKeepsTheInstalledReleaseAsTheFloor) {
    publish("2.0", 2);
    ASSERT_EQ(check(), "");
    ASSERT_TRUE(dispatch(*state, host, "apply_update", "{}").ok);
    const fs::path record = accepted_releases_file(state->data_dir());
    const std::string intact = test::read_file(record);
    // The key must be present, or the renamed case would leave the record unchanged.
    ASSERT_NE(intact.find("\"sequence\""), std::string::npos);

    std::string renamed = intact;
    // 10 is the length of "sequence" with both its quotes, so exactly the key is replaced.
    renamed.replace(renamed.find("\"sequence\""), 10, "\"sequense\"");
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"truncated", intact.substr(0, intact.size() / 2)},
        {"an empty array", "[]"},
        {"a renamed key", renamed},
        {"one stray byte", std::string(intact).insert(intact.size() / 2, 1, '\x01')},
    };
    const std::string refused = "the server offered an older release (1.0) than one this "
                                "launcher already accepted; refusing to downgrade";
    const std::string said = "the record of accepted releases " + record.string() +
                             " could not be read; rebuilt it from the install state";
    // Each damaged record is written and then read by a fresh process. The installed 2.0 must
    // still refuse 1.0, and the notice about rebuilding must appear once across two checks.
    for (const auto& c : cases) {
        test::write_file(record, c.text);
        restart();
        publish("1.0", 1);
        // Log events are counted before the checks so that only new ones are measured.
        const std::size_t logged = host.events_named("brimvale://log").size();
        EXPECT_EQ(check(), refused) << c.what;
        EXPECT_EQ(check(), refused) << c.what;
        const auto logs = host.events_named("brimvale://log");
        // One new log over two checks: the first check rebuilds the record, and the second finds
        // nothing to rebuild.
        ASSERT_EQ(logs.size(), logged + 1) << c.what;
        EXPECT_EQ(logs.back().payload, said) << c.what;
        EXPECT_EQ(test::read_file(dir / "data/client/stable/game.bin"), "content of 2.0");
        // The release the player has is accepted again, and recorded whole.
        publish("2.0", 2);
        EXPECT_EQ(check(), "") << c.what;
        // Accepting 2.0 again writes a record byte-identical to the undamaged one.
        EXPECT_EQ(test::read_file(record), intact) << c.what;
    }
}

// Two channels may share the folder the player chose: the stable release installed there is
// recorded as stable's, so its sequence is no floor for the test channel. A release checked on
// one channel is never installed after a switch to the other.
TEST_F(SignedOrder, TheInstalledFloorBelongsToTheChannelTheCheckAskedFor) {
    // The install folder lies outside the data directory, so both channels share it.
    Settings shared = state->settings();
    shared.install_dir = dir / "games/brimvale";
    state->replace_settings(shared);
    publish("2.0", 50);
    ASSERT_EQ(check(), "");
    ASSERT_TRUE(dispatch(*state, host, "apply_update", "{}").ok);
    // The install state names the channel and sequence of the release applied.
    const InstallState installed = load_install_state(dir / "games/brimvale");
    EXPECT_EQ(installed.channel, "stable");
    EXPECT_EQ(installed.sequence, 50u);

    // 2.1 is checked on stable but not applied before the switch.
    publish("2.1", 51);
    ASSERT_EQ(check(), "");
    Settings ptr = state->settings();
    ptr.channel = "ptr";
    state->replace_settings(ptr);
    // Switching to ptr invalidates the pending stable check, so apply refuses instead of
    // installing 2.1 into the shared folder.
    EXPECT_EQ(check("apply_update"),
              "the settings changed since the last check; check for updates again");

    ManifestBuilder release(server, "0.9");
    release.file("game.bin", "content of 0.9")
        .set("kind", "client")
        .set("sequence", 3)
        .set("channel", "ptr")
        .publish("client/ptr");
    // Sequence 3 is far below the installed 50, yet it is accepted because that floor belongs to
    // stable.
    EXPECT_EQ(check(), "");
    EXPECT_EQ(state->checked_release.copy()->manifest.version, "0.9");
}

// A patch listed for a file but leading to other content than the file's digest is never
// chosen; the check takes the whole file (or a patch that does lead there) and the update ends
// with every digest right.
TEST_F(SignedOrder, APatchToOtherContentIsPassedOver) {
    const std::string v1 = test::random_bytes(40000, 1);
    ManifestBuilder first(server, "1.0");
    first.file("game.bin", v1).set("kind", "client").set("sequence", 1).publish();
    ASSERT_EQ(check(), "");
    ASSERT_TRUE(dispatch(*state, host, "apply_update", "{}").ok);

    // v2 keeps the first 30000 bytes of v1, and v3 keeps the first 20000 bytes of v2.
    const std::string v2 = v1.substr(0, 30000) + test::random_bytes(10000, 2);
    const std::string v3 = v2.substr(0, 20000) + test::random_bytes(20000, 3);
    // elsewhere starts from v1, so a patch from v1 to it has the right source but a result whose
    // digest differs from the listed file's.
    const std::string elsewhere = v1 + "elsewhere";
    const struct {
        const char* what;
        std::string version;
        std::string from;
        std::string to;
        // (source, result) of each listed patch, in array order.
        std::vector<std::pair<std::string, std::string>> patches;
        std::string chosen;
    } cases[] = {
        {"only a patch to other content", "2.0", v1, v2, {{v1, elsewhere}}, "full"},
        {"one to other content, then the right one",
         "3.0",
         v2,
         v3,
         {{v2, elsewhere}, {v2, v3}},
         "patch"},
    };
    // Starts at the first release's sequence, and each case increments it before use: 2.0 gets 2
    // and 3.0 gets 3.
    std::uint64_t sequence = 1;
    for (const auto& c : cases) {
        ManifestBuilder release(server, c.version);
        release.file("game.bin", c.to).set("kind", "client").set("sequence", ++sequence);
        for (const auto& [from, to] : c.patches) {
            release.patch("game.bin", from, to);
        }
        release.publish();
        ASSERT_EQ(check(), "") << c.what;
        const auto plan = state->checked_release.copy()->plan;
        // Only game.bin changed, so the plan has exactly one action.
        ASSERT_EQ(plan.actions.size(), 1u) << c.what;
        EXPECT_EQ(plan.actions[0].is_patch() ? "patch" : "full", c.chosen) << c.what;
        if (plan.actions[0].is_patch()) {
            // When a patch is chosen, it is the one whose result is c.to, even though a patch to
            // other content is listed before it.
            EXPECT_EQ(plan.actions[0].patch->to_sha256, sha256_hex(c.to)) << c.what;
        }
        const auto applied = dispatch(*state, host, "apply_update", "{}");
        ASSERT_TRUE(applied.ok) << c.what << ": " << applied.value.dump();
        EXPECT_EQ(sha256_hex(test::read_file(dir / "data/client/stable/game.bin")),
                  sha256_hex(c.to))
            << c.what;
        const InstallState installed = load_install_state(dir / "data/client/stable");
        EXPECT_EQ(installed.files.at("game.bin").sha256, sha256_hex(c.to)) << c.what;
        // The install state takes the sequence of the release just applied.
        EXPECT_EQ(installed.sequence, sequence) << c.what;
        EXPECT_EQ(installed.channel, "stable") << c.what;
    }
}

// A server for bodies of any length and speed.
class Hostile : public ::testing::Test {
protected:
    Hostile() {
        auto http = std::make_unique<httplib::Server>();
        http->Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // 2 << 20 bytes is 2 MiB of spaces, above the 1 MiB limit the test sets.
            res.set_content(std::string(std::size_t{2} << 20, ' '), "application/json");
        });
        http->Get("/padded", [](const httplib::Request&, httplib::Response& res) {
            // A valid envelope followed by 40 << 20 bytes, or 40 MiB, of whitespace, still under
            // the 256 MiB default.
            res.set_content(
                to_json(test::SigningKey::dev().envelope(test::manifest_json())).dump() +
                    std::string(std::size_t{40} << 20, ' '),
                "application/json");
        });
        // Declares more than any manifest may be; sends for as long as anyone reads.
        http->Get("/declared", [](const httplib::Request&, httplib::Response& res) {
            // Declares 300 << 20 bytes, or 300 MiB, which is above the 256 MiB default, and writes
            // 64 KiB blocks for as long as the sink accepts them.
            res.set_content_provider(std::size_t{300} << 20, "application/json",
                                     [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         static const std::string block(64 * 1024, ' ');
                                         return sink.write(block.data(), block.size());
                                     });
        });
        http->Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            // Chunked, so no length is declared; only counting the bytes received can stop it.
            res.set_chunked_content_provider("application/octet-stream",
                                             [](std::size_t, httplib::DataSink& sink) {
                                                 static const std::string block(64 * 1024, 'z');
                                                 return sink.write(block.data(), block.size());
                                             });
        });
        http->Get("/oversized", [this](const httplib::Request&, httplib::Response& res) {
            // The 1000 expected bytes followed by 2 MiB more.
            res.set_content(file + std::string(std::size_t{2} << 20, 'z'),
                            "application/octet-stream");
        });
        http->Get("/extra", [this](const httplib::Request&, httplib::Response& res) {
            // Ten bytes past the expected size; the test expects a hash mismatch over all 1010
            // bytes, not a size error.
            res.set_content(file + "0123456789", "application/octet-stream");
        });
        http->Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                    // One byte every 20 ms, about 50 bytes a second.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return sink.write("t", 1);
                });
        });
        http->Get("/silent", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    // Sends nothing and only holds the connection open while the client still
                    // reads.
                    return sink.is_writable();
                });
        });
        server = std::make_unique<LocalServer>(std::move(http));
    }

    std::string url(std::string_view path) const { return server->origin() + std::string(path); }

    // The 1000-byte file that the download cases expect by digest and size.
    const std::string file = std::string(1000, 'f');
    std::unique_ptr<LocalServer> server;
    TempDir dir;
};

TEST_F(Hostile, ManifestBodiesAreBounded) {
    // 256 << 20 is 256 MiB, the limit named in the /declared message.
    EXPECT_EQ(HttpClient::default_limits.max_body, std::uint64_t{256} << 20);
    HttpLimits small = HttpClient::default_limits;
    // 1 << 20 is 1 MiB, the limit named in the other two messages.
    small.max_body = std::uint64_t{1} << 20;
    const struct {
        const char* path;
        HttpLimits limits;
        std::string limit_text;
    } cases[] = {
        // Refused by the length it declares, before anything is kept.
        {"/declared", HttpClient::default_limits, "256 MiB"},
        {"/big", small, "1 MiB"},
        // Refused once the bytes received pass the limit.
        {"/endless", small, "1 MiB"},
    };
    for (const auto& c : cases) {
        // Each case builds a client with its own limits.
        const HttpClient client(c.limits);
        try {
            fetch_manifest(client, url(c.path));
            ADD_FAILURE() << c.path << ": fetched";
        } catch (const LauncherError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Network);
            EXPECT_EQ(e.display(), "network: the manifest from " + url(c.path) +
                                       " is larger than " + c.limit_text);
        }
    }
}

// Releases with patches from earlier releases make manifests of tens of megabytes: a body of
// 40 MiB (a signed envelope and the white space JSON allows after it) is read whole.
TEST_F(Hostile, AManifestOfTensOfMegabytesIsRead) {
    const HttpClient client;
    const Manifest manifest = fetch_manifest(client, url("/padded"));
    EXPECT_EQ(manifest.version, "1.4.0");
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
    // A download in progress is kept under its digest with a .part suffix.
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
        // Tracks the highest progress any callback reported.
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
        // Progress may run past the expected size by at most 1 MiB, which bounds how much an
        // oversized or endless body gets written.
        EXPECT_LE(largest, file.size() + (std::uint64_t{1} << 20)) << c.path;
        // Size and hash failures delete the part file, while slow downloads keep it so that a
        // later attempt can resume.
        EXPECT_EQ(fs::exists(part), c.part_kept) << c.path;
        std::error_code ignored;
        // Removed after each case so that the next one starts without a part.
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
    // A 400-byte part of X that does not match the start of the blob, so resuming from byte 400
    // produces content with the wrong digest.
    test::write_file(part, std::string(400, 'X'));

    std::vector<std::uint64_t> done;
    const std::atomic<bool> cancel{false};
    // fetch returns the path of the completed part file.
    EXPECT_EQ(downloader.fetch(
                  url, sha256_hex(bytes), bytes.size(),
                  [&](std::uint64_t written, std::uint64_t) { done.push_back(written); }, cancel),
              part);
    EXPECT_EQ(test::read_file(part), bytes);
    const auto requests = server.blob_requests();
    // A resume with Range from byte 400, then, after the digest fails, one full fetch with no
    // Range.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "bytes=400-");
    EXPECT_EQ(requests[1].range, "");
    // Progress counts on from 400 first, then starts again from the beginning.
    ASSERT_FALSE(done.empty());
    // The first progress value is above 400, because it counts on from the existing part.
    EXPECT_GT(done.front(), 400u);
    // Searching with greater finds a place where progress drops, which is the restart from zero.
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
    // Only one more request: no part exists under the other digest, so nothing is resumed and
    // nothing is retried.
    EXPECT_EQ(server.blob_requests().size(), 3u);
}

} // namespace
} // namespace brimvale
