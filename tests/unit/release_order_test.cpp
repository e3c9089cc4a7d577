#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "core/model/error.hpp"
#include "core/model/release_order.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

using namespace std::chrono;
using test::read_file;
using test::TempDir;
using test::write_file;

const system_clock::time_point now = sys_days(2030y / June / 1);

Manifest release(std::string version, std::optional<std::uint64_t> sequence,
                 std::optional<std::string> kind = "client",
                 std::optional<std::string> expires = std::nullopt) {
    Manifest m;
    m.channel = "stable";
    m.version = std::move(version);
    m.kind = std::move(kind);
    m.sequence = sequence;
    m.expires = std::move(expires);
    return m;
}

std::string refusal(const Manifest& m, const std::string& digest, ManifestKind expected,
                    const AcceptedReleases& accepted) {
    try {
        check_release(m, digest, expected, accepted, now);
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Message);
        return e.display();
    }
    return "";
}

TEST(ReleaseOrder, ChecksKindSequenceAndExpiry) {
    const AcceptedReleases accepted = {{"client/stable", {5, "d5", "2.0"}},
                                       {"launcher/stable", {9, "l9", "1.0.9"}}};
    const struct {
        const char* what;
        Manifest manifest;
        std::string digest;
        ManifestKind expected;
        std::string message;
    } cases[] = {
        {"newer", release("2.1", 6), "d6", ManifestKind::Client, ""},
        {"the same again", release("2.0", 5), "d5", ManifestKind::Client, ""},
        {"without the keys", release("0.1", std::nullopt, std::nullopt), "x", ManifestKind::Client,
         ""},
        {"another channel's order",
         [] {
             Manifest m = release("3.0", 1);
             m.channel = "ptr";
             return m;
         }(),
         "p1", ManifestKind::Client, ""},
        {"older", release("1.0", 4), "d4", ManifestKind::Client,
         "the server offered an older release (1.0) than one this launcher already accepted; "
         "refusing to downgrade"},
        {"same sequence, other content", release("2.0", 5), "other", ManifestKind::Client,
         "the server changed release 2.0 without a new sequence"},
        {"launcher manifest at the client address", release("1.0.9", 9, "launcher"), "l9",
         ManifestKind::Client,
         "the server sent a launcher manifest where a client manifest was expected"},
        {"client manifest at the launcher address", release("2.1", 10, "client"), "d",
         ManifestKind::Launcher,
         "the server sent a client manifest where a launcher manifest was expected"},
        {"older launcher", release("1.0.8", 8, "launcher"), "l8", ManifestKind::Launcher,
         "the server offered an older release (1.0.8) than one this launcher already accepted; "
         "refusing to downgrade"},
        {"expired", release("2.1", 6, "client", "2030-05-31T23:59:59Z"), "d6", ManifestKind::Client,
         "the release information expired on 2030-05-31T23:59:59Z; the server may be out of "
         "date"},
        {"expiring this instant", release("2.1", 6, "client", "2030-06-01T00:00:00Z"), "d6",
         ManifestKind::Client,
         "the release information expired on 2030-06-01T00:00:00Z; the server may be out of "
         "date"},
        {"not yet expired", release("2.1", 6, "client", "2030-06-01T00:00:01Z"), "d6",
         ManifestKind::Client, ""},
        {"expiring in the far future", release("2.1", 6, "client", "9999-12-31T23:59:59Z"), "d6",
         ManifestKind::Client, ""},
        {"long kind", release("2.1", 6, std::string(200, 'k')), "d6", ManifestKind::Client,
         "the server sent a " + std::string(80, 'k') +
             "\u2026 manifest where a client manifest was expected"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.manifest, c.digest, c.expected, accepted), c.message) << c.what;
    }
}

TEST(ReleaseOrder, RemembersOnlyHigherSequencesAndSurvivesDamage) {
    TempDir dir;
    std::mutex lock;
    EXPECT_EQ(load_accepted_releases(dir.path()), AcceptedReleases{});

    remember_release(dir.path(), lock, release("2.0", 5), "d5", ManifestKind::Client);
    remember_release(dir.path(), lock, release("1.0", 4), "d4", ManifestKind::Client);
    remember_release(dir.path(), lock, release("0.9", std::nullopt), "d", ManifestKind::Client);
    remember_release(dir.path(), lock, release("1.0.9", 9, "launcher"), "l9",
                     ManifestKind::Launcher);
    const AcceptedReleases expected = {{"client/stable", {5, "d5", "2.0"}},
                                       {"launcher/stable", {9, "l9", "1.0.9"}}};
    EXPECT_EQ(load_accepted_releases(dir.path()), expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "accepted-releases.json.tmp"));

    // A damaged file counts as empty, and the next success writes it afresh.
    for (const std::string& damaged :
         {std::string("{\"client/stable\": {\"sequence\": -1, \"sha256\": \"x\"}}"),
          std::string("[]"), std::string("{"), std::string((1 << 20) + 1, ' ')}) {
        write_file(accepted_releases_file(dir.path()), damaged);
        EXPECT_EQ(load_accepted_releases(dir.path()), AcceptedReleases{}) << damaged.size();
    }
    remember_release(dir.path(), lock, release("2.0", 5), "d5", ManifestKind::Client);
    EXPECT_EQ(load_accepted_releases(dir.path()),
              (AcceptedReleases{{"client/stable", {5, "d5", "2.0"}}}));
}

} // namespace
} // namespace brimvale
