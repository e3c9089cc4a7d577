/*
 * Tests which release manifests the launcher may accept. check_release compares a manifest's kind,
 * product, channel, sequence, digest and expiry with the accepted releases, which are keyed
 * "kind/channel". remember_release records higher sequences on disk, taking a caller's mutex, and
 * floor_for_check builds the floor a check uses from that record and the install state. The
 * helpers build manifests with chosen fields and turn a refusal into its displayed message, an
 * empty string meaning accepted. floor_for_check rebuilds a damaged record file and writes it
 * back, but leaves a missing one missing.
 */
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

// A fixed instant passed to the check as the current time, so expiry strings one second either
// side of it never depend on the real clock.
const system_clock::time_point now = sys_days(2030y / June / 1);

// Builds a manifest on channel "stable" with kind "client" by default; passing nullopt for kind or
// sequence leaves that field unset.
Manifest release(std::string version, std::optional<std::uint64_t> sequence,
                 std::optional<std::string> kind = "client",
                 std::optional<std::string> expires = std::nullopt) {
    Manifest m;
    m.product = "brimvale";
    m.channel = "stable";
    m.version = std::move(version);
    m.kind = std::move(kind);
    m.sequence = sequence;
    m.expires = std::move(expires);
    return m;
}

// The request names what the caller asked for, and its kind and channel pick the "kind/channel"
// entry that the order is checked against.
const ReleaseRequest client_stable = release_request(ManifestKind::Client, "stable");
const ReleaseRequest launcher_stable = release_request(ManifestKind::Launcher, "stable");

// Returns the display text of the LauncherError that check_release throws, which must be of kind
// Message, or an empty string when the manifest is accepted; any other exception escapes and fails
// the test.
std::string refusal(const Manifest& m, const std::string& digest, const ReleaseRequest& request,
                    const AcceptedReleases& accepted) {
    try {
        check_release(m, digest, request, accepted, now);
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Message);
        return e.display();
    }
    return "";
}

Manifest with(Manifest m, std::string product, std::string channel) {
    m.product = std::move(product);
    m.channel = std::move(channel);
    return m;
}

TEST(ReleaseOrder, ChecksKindBindingSequenceAndExpiry) {
    // Floors per key: client/stable at sequence 5 with digest d5, client/ptr at 1, launcher/stable
    // at 9.
    const AcceptedReleases accepted = {{"client/stable", {5, "d5", "2.0"}},
                                       {"client/ptr", {1, "p1", "0.9"}},
                                       {"launcher/stable", {9, "l9", "1.0.9"}}};
    const ReleaseRequest client_ptr = release_request(ManifestKind::Client, "ptr");
    // A case is refused exactly when its expected message is non-empty. Sequence 6 over 5 passes,
    // 5 again passes only with the same digest, d5, and 4 is refused; a manifest with neither kind
    // nor sequence passes even for another product and channel. A foreign channel or kind is
    // quoted only to 80 characters and an ellipsis, so 100 'c' and 200 'k' are both cut to 80. An
    // expiry equal to now counts as expired, and one a second later does not.
    const struct {
        const char* what;
        Manifest manifest;
        std::string digest;
        ReleaseRequest request;
        std::string message;
    } cases[] = {
        {"newer", release("2.1", 6), "d6", client_stable, ""},
        {"the same again", release("2.0", 5), "d5", client_stable, ""},
        {"without the keys", release("0.1", std::nullopt, std::nullopt), "x", client_stable, ""},
        {"without the keys, of another channel and product",
         with(release("0.1", std::nullopt, std::nullopt), "brimvale-server", "ptr"), "x",
         client_stable, ""},
        {"the other channel's newer release", with(release("3.0", 7), "brimvale", "ptr"), "p7",
         client_stable,
         "the server sent a release of brimvale ptr where brimvale stable was expected"},
        {"another product's release", with(release("9.0", 7), "brimvale-server", "stable"), "s7",
         client_stable,
         "the server sent a release of brimvale-server stable where brimvale stable was "
         "expected"},
        {"a launcher release of another product",
         with(release("1.1", 10, "launcher"), "brimvale-server", "stable"), "l10", launcher_stable,
         "the server sent a release of brimvale-server stable where brimvale stable was "
         "expected"},
        {"a long foreign channel", with(release("3.0", 7), "brimvale", std::string(100, 'c')), "c7",
         client_stable,
         "the server sent a release of brimvale " + std::string(80, 'c') +
             "\u2026 where brimvale stable was expected"},
        {"ptr's own order", with(release("1.0", 2), "brimvale", "ptr"), "p2", client_ptr, ""},
        {"older on ptr", with(release("0.8", 0), "brimvale", "ptr"), "p0", client_ptr,
         "the server offered an older release (0.8) than one this launcher already accepted; "
         "refusing to downgrade"},
        // Without a signed kind nothing binds the channel, but the order is still the one of
        // the channel asked for.
        {"unbound, older than what stable accepted",
         with(release("1.0", 4, std::nullopt), "brimvale", "ptr"), "u4", client_stable,
         "the server offered an older release (1.0) than one this launcher already accepted; "
         "refusing to downgrade"},
        {"older", release("1.0", 4), "d4", client_stable,
         "the server offered an older release (1.0) than one this launcher already accepted; "
         "refusing to downgrade"},
        {"same sequence, other content", release("2.0", 5), "other", client_stable,
         "the server changed release 2.0 without a new sequence"},
        {"launcher manifest at the client address", release("1.0.9", 9, "launcher"), "l9",
         client_stable, "the server sent a launcher manifest where a client manifest was expected"},
        {"client manifest at the launcher address", release("2.1", 10, "client"), "d",
         launcher_stable,
         "the server sent a client manifest where a launcher manifest was expected"},
        {"older launcher", release("1.0.8", 8, "launcher"), "l8", launcher_stable,
         "the server offered an older release (1.0.8) than one this launcher already accepted; "
         "refusing to downgrade"},
        {"expired", release("2.1", 6, "client", "2030-05-31T23:59:59Z"), "d6", client_stable,
         "the release information expired on 2030-05-31T23:59:59Z; the server may be out of "
         "date"},
        {"expiring this instant", release("2.1", 6, "client", "2030-06-01T00:00:00Z"), "d6",
         client_stable,
         "the release information expired on 2030-06-01T00:00:00Z; the server may be out of "
         "date"},
        {"not yet expired", release("2.1", 6, "client", "2030-06-01T00:00:01Z"), "d6",
         client_stable, ""},
        {"expiring in the far future", release("2.1", 6, "client", "9999-12-31T23:59:59Z"), "d6",
         client_stable, ""},
        {"long kind", release("2.1", 6, std::string(200, 'k')), "d6", client_stable,
         "the server sent a " + std::string(80, 'k') +
             "\u2026 manifest where a client manifest was expected"},
    };
    // c.what names the failing case, since the same message appears in several cases.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.manifest, c.digest, c.request, accepted), c.message) << c.what;
    }
}

TEST(ReleaseOrder, RemembersOnlyHigherSequencesUnderWhatWasAskedFor) {
    TempDir dir;
    std::mutex lock;
    // An empty directory has no record and loads as an empty map.
    EXPECT_EQ(load_accepted_releases(dir.path()), AcceptedReleases{});

    // Sequence 4 after 5 leaves 5 and d5 recorded, and a manifest without a sequence records
    // nothing, so client/stable ends as first written.
    remember_release(dir.path(), lock, release("2.0", 5), "d5", client_stable);
    remember_release(dir.path(), lock, release("1.0", 4), "d4", client_stable);
    remember_release(dir.path(), lock, release("0.9", std::nullopt), "d", client_stable);
    remember_release(dir.path(), lock, release("1.0.9", 9, "launcher"), "l9", launcher_stable);
    // A manifest that names no kind is recorded under the channel asked for, not its own.
    remember_release(dir.path(), lock, with(release("0.5", 3, std::nullopt), "brimvale", "stable"),
                     "u3", release_request(ManifestKind::Client, "ptr"));
    // client/ptr holds sequence 3 and digest u3 from the manifest that itself says stable.
    const AcceptedReleases expected = {{"client/stable", {5, "d5", "2.0"}},
                                       {"client/ptr", {3, "u3", "0.5"}},
                                       {"launcher/stable", {9, "l9", "1.0.9"}}};
    EXPECT_EQ(load_accepted_releases(dir.path()), expected);
    EXPECT_FALSE(read_accepted_releases(dir.path()).damaged);
    // No accepted-releases.json.tmp is left in the directory after the writes.
    EXPECT_FALSE(std::filesystem::exists(dir / "accepted-releases.json.tmp"));
}

// The install state as an update leaves it after a release of `channel` with `sequence`.
InstallState installed(std::string channel, std::optional<std::uint64_t> sequence) {
    // Only version, channel and sequence are set, and "2.0" is the version that a floor taken from
    // this state carries.
    InstallState state;
    state.version = "2.0";
    state.channel = std::move(channel);
    state.sequence = sequence;
    return state;
}

TEST(ReleaseOrder, TheFloorIsTheHigherOfTheRecordAndTheInstallState) {
    TempDir dir;
    std::mutex lock;
    // The record holds client/stable at sequence 5 with digest d5.
    save_accepted_releases(dir.path(), {{"client/stable", {5, "d5", "2.0"}}});
    // The install state raises the floor only with a higher sequence on the channel asked for: at
    // 8 the floor becomes {8, "", "2.0"}, with an empty digest and the state's version, while a
    // lower or equal sequence, another channel or no sequence leaves the record's {5, "d5",
    // "2.0"}.
    const struct {
        const char* what;
        InstallState state;
        AcceptedRelease floor;
    } cases[] = {
        {"nothing installed", InstallState{}, {5, "d5", "2.0"}},
        {"installed with a lower sequence", installed("stable", 4), {5, "d5", "2.0"}},
        {"installed with the same sequence", installed("stable", 5), {5, "d5", "2.0"}},
        {"installed with a higher sequence", installed("stable", 8), {8, "", "2.0"}},
        {"installed from another channel", installed("ptr", 8), {5, "d5", "2.0"}},
        {"installed without a sequence", installed("", std::nullopt), {5, "d5", "2.0"}},
    };
    for (const auto& c : cases) {
        // rebuilt starts true, so the check shows that floor_for_check sets it false when the
        // record reads whole.
        bool rebuilt = true;
        const AcceptedReleases floor =
            floor_for_check(dir.path(), lock, client_stable, &c.state, rebuilt);
        EXPECT_FALSE(rebuilt) << c.what;
        EXPECT_EQ(floor.at("client/stable"), c.floor) << c.what;
    }

    // The installed sequence alone refuses older releases; the same sequence passes whatever its
    // content, which the install state does not know.
    const InstallState at_eight = installed("stable", 8);
    bool rebuilt = false;
    const AcceptedReleases floor =
        floor_for_check(dir.path(), lock, client_stable, &at_eight, rebuilt);
    // With the floor at 8 from the state, 7 is refused, and 8 is then checked against an empty
    // digest.
    EXPECT_EQ(refusal(release("2.5", 7), "d7", client_stable, floor),
              "the server offered an older release (2.5) than one this launcher already "
              "accepted; refusing to downgrade");
    EXPECT_EQ(refusal(release("3.0", 8), "any", client_stable, floor), "");
    // The launcher's own check has no install state.
    EXPECT_FALSE(floor_for_check(dir.path(), lock, launcher_stable, nullptr, rebuilt)
                     .contains("launcher/stable"));
    // Nothing was written: the record is rebuilt only when damaged.
    EXPECT_EQ(load_accepted_releases(dir.path()),
              (AcceptedReleases{{"client/stable", {5, "d5", "2.0"}}}));
}

TEST(ReleaseOrder, ADamagedRecordIsRebuiltFromWhatStillReadsAndTheInstallState) {
    // A valid record with two entries, which the cases below cut or alter.
    const std::string intact = R"({
  "client/stable": {"sequence": 5, "sha256": "d5", "version": "2.0"},
  "launcher/stable": {"sequence": 9, "sha256": "l9", "version": "1.0.9"}
})";
    const InstallState at_four = installed("stable", 4);
    const AcceptedRelease from_state{4, "", "2.0"};
    const AcceptedRelease launcher{9, "l9", "1.0.9"};
    // Each text must read as damaged, and the rebuilt floor keeps the entries that still parse
    // plus client/stable at the state's sequence 4. A renamed key drops only that entry and keeps
    // launcher/stable, while a '#' before the first ':' breaks the whole parse and loses
    // launcher/stable too. The oversized text is (1 << 20) + 1 = 1048577 spaces.
    const struct {
        const char* what;
        std::string text;
        AcceptedReleases rebuilt;
    } cases[] = {
        {"truncated", intact.substr(0, 40), {{"client/stable", from_state}}},
        {"empty", "", {{"client/stable", from_state}}},
        {"an array", "[]", {{"client/stable", from_state}}},
        {"a renamed key",
         R"({"client/stable": {"sequenze": 5, "sha256": "d5"},
             "launcher/stable": {"sequence": 9, "sha256": "l9", "version": "1.0.9"}})",
         {{"client/stable", from_state}, {"launcher/stable", launcher}}},
        {"one stray byte",
         std::string(intact).insert(intact.find(':'), 1, '#'),
         {{"client/stable", from_state}}},
        {"a negative sequence",
         R"({"client/stable": {"sequence": -1, "sha256": "x"}})",
         {{"client/stable", from_state}}},
        {"oversized", std::string((1 << 20) + 1, ' '), {{"client/stable", from_state}}},
    };
    for (const auto& c : cases) {
        // A fresh directory and mutex for each case, so no case sees another's rebuilt record.
        TempDir dir;
        std::mutex lock;
        write_file(accepted_releases_file(dir.path()), c.text);
        EXPECT_TRUE(read_accepted_releases(dir.path()).damaged) << c.what;
        bool rebuilt = false;
        // floor_for_check finds the damage, rebuilds from what parsed and from the state, and
        // writes the result back.
        const AcceptedReleases floor =
            floor_for_check(dir.path(), lock, client_stable, &at_four, rebuilt);
        EXPECT_TRUE(rebuilt) << c.what;
        EXPECT_EQ(floor, c.rebuilt) << c.what;
        // Written back, so the next check reads it whole and says nothing.
        const AcceptedRecord after = read_accepted_releases(dir.path());
        EXPECT_FALSE(after.damaged) << c.what;
        EXPECT_EQ(after.releases, c.rebuilt) << c.what;
        floor_for_check(dir.path(), lock, client_stable, &at_four, rebuilt);
        EXPECT_FALSE(rebuilt) << c.what;
    }

    // A missing record is no damage: there is nothing to rebuild and nothing is written.
    TempDir dir;
    std::mutex lock;
    // rebuilt starts true and must come back false, with the floor taken from the install state
    // alone.
    bool rebuilt = true;
    EXPECT_EQ(floor_for_check(dir.path(), lock, client_stable, &at_four, rebuilt),
              (AcceptedReleases{{"client/stable", from_state}}));
    EXPECT_FALSE(rebuilt);
    EXPECT_FALSE(std::filesystem::exists(accepted_releases_file(dir.path())));
}

} // namespace
} // namespace brimvale
