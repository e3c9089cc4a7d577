#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sys/stat.h>

#include "core/app/commands.hpp"
#include "core/model/envelope.hpp"
#include "core/model/paths.hpp"
#include "core/transfer/http.hpp"
#include "patchfmt/executables.hpp"
#include "support/recording_host.hpp"
#include "support/release_server.hpp"
#include "support/run_program.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::read_file;
using test::sha256_hex;
using test::TempDir;
using test::write_file;

constexpr std::string_view base_url = "https://cdn.example/brimvale";

using Outcome = test::ProgramRun;

// Runs a program of the build with `args`, capturing both streams.
Outcome run_built(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(BRIMVALE_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(argv);
}

// Compressible bytes that look like game data: words of a small vocabulary with bursts of noise.
std::string game_data(std::uint32_t seed, std::size_t size) {
    static constexpr std::string_view words[] = {
        "castle ", "river ",   "brimvale ", "0x3f ",    "\n",  "sword ",
        "tile_",   "{\"hp\":", "},",        "lantern ", "42 ", "moor "};
    std::mt19937 random(seed);
    std::string out;
    out.reserve(size + 32);
    while (out.size() < size) {
        if (random() % 8 == 0) {
            for (int i = 0; i < 16; ++i) {
                out.push_back(static_cast<char>(random() & 0xff));
            }
        } else {
            out += words[random() % std::size(words)];
        }
    }
    out.resize(size);
    return out;
}

using Files = std::map<std::string, std::string>;

void write_release(const fs::path& dir, const Files& files) {
    for (const auto& [path, bytes] : files) {
        write_file(dir / path, bytes);
    }
}

// Everything below a directory, by relative path.
Files read_tree(const fs::path& dir) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files[entry.path().lexically_relative(dir).generic_string()] = read_file(entry.path());
        }
    }
    return files;
}

std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

class Dist : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(io());
        const Outcome keygen = dist({"keygen", "--secret-key", secret().string()});
        ASSERT_EQ(keygen.status, 0) << keygen.err;
        key = keygen.out.substr(0, 44);

        // Release 1.0.0, and 1.1.0 with game.bin changed slightly, dropped.txt gone and
        // added.txt new.
        v1 = {{"game.bin", game_data(1, 600 * 1024)},
              {"data/same.txt", "unchanged\n"},
              {"dropped.txt", "only in 1.0.0\n"}};
        std::string game = v1["game.bin"];
        game.replace(1000, 5, "PATCH");
        game.insert(300000, game_data(2, 2048));
        game.replace(500000, 3, "xyz");
        v2 = {{"game.bin", game}, {"data/same.txt", "unchanged\n"}, {"added.txt", "new\n"}};
        write_release(dir / "v1", v1);
        write_release(dir / "v2", v2);
    }

    fs::path io() const { return dir / "io"; }
    fs::path secret() const { return dir / "secret.key"; }
    fs::path root() const { return dir / "root"; }
    fs::path client_envelope() const { return root() / "api/dist/v1/manifest/client/stable"; }

    Outcome dist(const std::vector<std::string>& args) const {
        return run_built("brimvale-dist", args);
    }

    Outcome publish(const std::string& version, const fs::path& release,
                    const std::vector<std::string>& extra = {},
                    const std::string& channel = "stable") const {
        std::vector<std::string> args = {"publish",
                                         "--root",
                                         root().string(),
                                         "--secret-key",
                                         secret().string(),
                                         "--base-url",
                                         std::string(base_url),
                                         "--channel",
                                         channel,
                                         "--version",
                                         version};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(release.string());
        return dist(args);
    }

    Outcome verify(const fs::path& tree, const std::string& public_key) const {
        return dist({"verify", "--root", tree.string(), "--public-key", public_key});
    }

    // Publishes 1.0.0 and then 1.1.0.
    void publish_both() const {
        const Outcome first = publish("1.0.0", dir / "v1", {"--entry-point", "game.bin"});
        ASSERT_EQ(first.status, 0) << first.err;
        const Outcome second = publish("1.1.0", dir / "v2", {"--entry-point", "game.bin"});
        ASSERT_EQ(second.status, 0) << second.err;
    }

    Manifest manifest_in(const fs::path& envelope_file) const {
        return verify_envelope(parse_envelope(read_file(envelope_file)), key);
    }

    TempDir dir;
    std::string key;
    Files v1;
    Files v2;
};

TEST_F(Dist, KeygenWritesAPrivateSecretAndPrintsThePublicKey) {
    struct stat info {};
    ASSERT_EQ(::stat(secret().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string secret_line = read_file(secret());
    ASSERT_EQ(secret_line.size(), 45u);
    EXPECT_EQ(secret_line.back(), '\n');
    const std::string seed = secret_line.substr(0, 44);
    EXPECT_EQ(test::SigningKey::from_seed(seed).public_text(), key);

    // A fresh run, to look at both of its streams.
    const Outcome again = dist({"keygen", "--secret-key", (dir / "other.key").string()});
    ASSERT_EQ(again.status, 0);
    ASSERT_EQ(again.out.size(), 45u);
    EXPECT_EQ(again.out.find('\n'), 44u);
    EXPECT_EQ(again.err, "");
    const std::string other_seed = read_file(dir / "other.key").substr(0, 44);
    EXPECT_EQ(again.out.find(other_seed), std::string::npos);
    EXPECT_EQ(test::SigningKey::from_seed(other_seed).public_text(), again.out.substr(0, 44));

    // An existing file, or a link where the file would go, is never replaced.
    fs::create_symlink(dir / "nowhere", dir / "link.key");
    for (const fs::path& existing : {secret(), dir / "link.key"}) {
        const Outcome refused = dist({"keygen", "--secret-key", existing.string()});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "brimvale-dist: the secret key file " + existing.string() +
                                   " already exists; refusing to overwrite it\n");
    }
    EXPECT_EQ(read_file(secret()), secret_line);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(Dist, PublishesAReleaseWithPatchesFromTheLastOne) {
    publish_both();

    // The envelope: its four keys in order, signed by the printed key.
    const std::string envelope_text = read_file(client_envelope());
    const ordered_json envelope_json = ordered_json::parse(envelope_text);
    EXPECT_EQ(keys_of(envelope_json),
              (std::vector<std::string>{"algorithm", "public_key", "manifest", "signature"}));
    const Envelope envelope = parse_envelope(envelope_text);
    EXPECT_EQ(envelope.algorithm, "ed25519");
    EXPECT_EQ(envelope.public_key, key);
    const Manifest manifest = verify_envelope(envelope, key);

    // The signed document: every key of the format, in order.
    const ordered_json document = ordered_json::parse(*decode_base64(envelope.manifest));
    EXPECT_EQ(keys_of(document),
              (std::vector<std::string>{"schema", "product", "channel", "version", "release_id",
                                        "released_at", "entry_point", "min_launcher", "notes",
                                        "notes_url", "total_size", "files", "patches", "kind",
                                        "sequence"}));
    EXPECT_EQ(keys_of(document["files"][0]),
              (std::vector<std::string>{"path", "size", "sha256", "url", "exec"}));
    EXPECT_EQ(keys_of(document["patches"]["game.bin"][0]),
              (std::vector<std::string>{"path", "from_sha256", "to_sha256", "size", "sha256", "url",
                                        "algorithm"}));

    EXPECT_EQ(manifest.schema, 1);
    EXPECT_EQ(manifest.product, "brimvale");
    EXPECT_EQ(manifest.channel, "stable");
    EXPECT_EQ(manifest.version, "1.1.0");
    EXPECT_EQ(manifest.release_id, "1.1.0");
    EXPECT_TRUE(
        std::regex_match(manifest.released_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << manifest.released_at;
    EXPECT_EQ(manifest.entry_point, "game.bin");

    // Exactly the files of 1.1.0, each stored under its digest and named by its absolute URL.
    std::uint64_t total = 0;
    Files listed;
    for (const auto& file : manifest.files) {
        listed[file.path] = read_file(root() / "files" / file.sha256);
        EXPECT_EQ(file.sha256, sha256_hex(v2[file.path]));
        EXPECT_EQ(file.size, v2[file.path].size());
        EXPECT_EQ(file.url, std::string(base_url) + "/files/" + file.sha256);
        EXPECT_EQ(file.exec, file.path == "game.bin");
        total += file.size;
    }
    EXPECT_EQ(listed, v2);
    EXPECT_EQ(manifest.total_size, total);
    for (const auto& [name, bytes] : read_tree(root() / "files")) {
        EXPECT_EQ(name, sha256_hex(bytes));
    }
    EXPECT_EQ(read_tree(root() / "files").size(), 5u) << "four versions of 1.0.0 and 1.1.0";

    // One patch, for the changed file, much smaller than the file.
    ASSERT_EQ(manifest.patches.size(), 1u);
    ASSERT_EQ(manifest.patches.at("game.bin").size(), 1u);
    const ManifestPatch& patch = manifest.patches.at("game.bin")[0];
    EXPECT_EQ(patch.path, "game.bin");
    EXPECT_EQ(patch.from_sha256, sha256_hex(v1["game.bin"]));
    EXPECT_EQ(patch.to_sha256, sha256_hex(v2["game.bin"]));
    EXPECT_EQ(patch.algorithm, "brimvale-patch");
    const std::string name = patch.from_sha256 + "-" + patch.to_sha256;
    EXPECT_EQ(patch.url, std::string(base_url) + "/patches/" + name);
    const fs::path patch_file = root() / "patches" / name;
    const std::string patch_bytes = read_file(patch_file);
    EXPECT_EQ(patch.size, patch_bytes.size());
    EXPECT_EQ(patch.sha256, sha256_hex(patch_bytes));
    EXPECT_LT(patch.size * 10, v2["game.bin"].size());

    // It is a patch of our own format, and our applier turns the old file into the new one.
    EXPECT_EQ(patch_bytes.substr(0, 8), std::string("BVPATCH\x01", 8));
    write_file(dir / "old.bin", v1["game.bin"]);
    const Outcome applied = run_built("hpatchz", {"-f", (dir / "old.bin").string(),
                                                  patch_file.string(), (dir / "new.bin").string()});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_TRUE(read_file(dir / "new.bin") == v2["game.bin"]);
    // The old file's digest in the patch tells the applier that it was given other old content.
    std::string other_old = v1["game.bin"];
    other_old[200000] ^= 0x01;
    write_file(dir / "other.bin", other_old);
    const Outcome refused = run_built("hpatchz", {"-f", (dir / "other.bin").string(),
                                                  patch_file.string(), (dir / "bad.bin").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("checksum mismatch"), std::string::npos) << refused.err;

    // The history and the public key beside the manifests.
    EXPECT_TRUE(fs::is_regular_file(root() / "releases/stable/1.0.0.json"));
    EXPECT_TRUE(fs::is_regular_file(root() / "releases/stable/1.1.0.json"));
    EXPECT_EQ(read_file(root() / "api/dist/v1/pubkey"), key + "\n");

    const Outcome verified = verify(root(), key);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "verified 1 manifests, 3 files, 1 patches\n");
    EXPECT_EQ(verified.err, "");
}

TEST_F(Dist, VerifyNamesEveryDefect) {
    publish_both();
    const Manifest manifest = manifest_in(client_envelope());
    const ManifestPatch patch = manifest.patches.at("game.bin")[0];
    const std::string same = "files/" + sha256_hex(v2["data/same.txt"]);
    const std::string patch_name = "patches/" + patch.from_sha256 + "-" + patch.to_sha256;
    const std::string envelope_name = "api/dist/v1/manifest/client/stable";
    const auto flip_byte = [](const fs::path& file) {
        std::string bytes = read_file(file);
        bytes[bytes.size() / 2] ^= 0x01;
        write_file(file, bytes);
    };
    const std::string other_key = test::SigningKey::throwaway().public_text();

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string public_key;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a file with one byte changed", [&](const fs::path& tree) { flip_byte(tree / same); }, key,
         same + ": its SHA-256 is "},
        {"a truncated file", [&](const fs::path& tree) { fs::resize_file(tree / same, 3); }, key,
         same + ": has 3 bytes; " + envelope_name + " (data/same.txt) says 10"},
        {"a patch with one byte changed",
         [&](const fs::path& tree) { flip_byte(tree / patch_name); }, key,
         patch_name + ": its SHA-256 is "},
        {"a missing patch", [&](const fs::path& tree) { fs::remove(tree / patch_name); }, key,
         patch_name + ": missing"},
        {"a patch whose source is gone",
         [&](const fs::path& tree) { fs::remove(tree / "files" / patch.from_sha256); }, key,
         patch_name + ": its source files/" + patch.from_sha256 + " is missing"},
        {"a changed signature",
         [&](const fs::path& tree) {
             Envelope envelope = parse_envelope(read_file(tree / envelope_name));
             std::string signature = *decode_base64(envelope.signature);
             signature[10] ^= 0x40;
             envelope.signature = encode_base64(signature);
             write_file(tree / envelope_name, to_json(envelope).dump());
         },
         key, envelope_name + ": the signature does not verify with the public key " + key},
        {"the wrong public key", [](const fs::path&) {}, other_key,
         envelope_name + ": the signature does not verify with the public key " + other_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = dir / "copy";
        fs::remove_all(tree);
        fs::copy(root(), tree, fs::copy_options::recursive);
        c.damage(tree);
        const Outcome run = verify(tree, c.public_key);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("brimvale-dist: " + c.expected), std::string::npos) << run.err;
    }
}

TEST_F(Dist, RefusesWhatTheLauncherWouldRefuse) {
    const auto release = [this](const std::string& name, const Files& files) {
        write_release(dir / name, files);
        return dir / name;
    };
    fs::create_directories(dir / "empty/sub");
    fs::create_directories(dir / "linked");
    fs::create_symlink("/etc/hostname", dir / "linked/host");
    write_file(dir / "bad.key", "bm90IGEgMzItYnl0ZSBzZWVk\n");

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string expected;
    };
    const auto args = [&](const fs::path& release_dir, const std::string& secret_file,
                          const std::string& channel) {
        return std::vector<std::string>{"publish",
                                        "--root",
                                        root().string(),
                                        "--secret-key",
                                        secret_file,
                                        "--base-url",
                                        std::string(base_url),
                                        "--channel",
                                        channel,
                                        "--version",
                                        "1.0.0",
                                        release_dir.string()};
    };
    const fs::path backslash = release("backslash", {{"maps/a\\b.dat", "x"}});
    const fs::path colon = release("colon", {{"maps/c:d.dat", "x"}});
    const fs::path good = dir / "v1";
    const std::vector<Case> cases = {
        {"a backslash in a name", args(backslash, secret(), "stable"),
         "the launcher would refuse " + (backslash / "maps/a\\b.dat").string() +
             ": manifest path is not portable: maps/a\\b.dat"},
        {"a colon in a name", args(colon, secret(), "stable"),
         "the launcher would refuse " + (colon / "maps/c:d.dat").string() +
             ": manifest path is not portable: maps/c:d.dat"},
        {"a symbolic link", args(dir / "linked", secret(), "stable"),
         (dir / "linked/host").string() + " is a symbolic link"},
        {"an empty release", args(dir / "empty", secret(), "stable"),
         "the release directory " + (dir / "empty").string() + " holds no files"},
        {"a missing release directory", args(dir / "absent", secret(), "stable"),
         "cannot read the release directory " + (dir / "absent").string() +
             ": No such file or directory"},
        {"a file as release directory", args(secret(), secret(), "stable"),
         "the release directory " + secret().string() + " is not a directory"},
        {"a missing secret key", args(good, (dir / "none.key").string(), "stable"),
         "the secret key file " + (dir / "none.key").string() + " does not exist"},
        {"a malformed secret key", args(good, (dir / "bad.key").string(), "stable"),
         "the secret key file " + (dir / "bad.key").string() + " is malformed"},
        {"an empty channel", args(good, secret(), ""), "invalid channel name "},
        {"a dot channel", args(good, secret(), ".."), "invalid channel name .."},
        {"a channel with a slash", args(good, secret(), "a/b"), "invalid channel name a/b"},
        {"a channel with a colon", args(good, secret(), "c:d"), "invalid channel name c:d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = dist(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("brimvale-dist: " + c.expected, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(fs::exists(root())) << "nothing is written";
    }
}

TEST_F(Dist, SignsTheKindASequenceFromTheHistoryAndAnExpiry) {
    // Three publishes of a channel take 1, 2 and 3; the launcher's history counts on its own.
    std::vector<std::uint64_t> sequences;
    for (const auto& [version, release] :
         {std::pair{"1.0.0", "v1"}, std::pair{"1.1.0", "v2"}, std::pair{"1.2.0", "v1"}}) {
        const Outcome run = publish(version, dir / release);
        ASSERT_EQ(run.status, 0) << run.err;
        const Manifest manifest = manifest_in(client_envelope());
        EXPECT_EQ(manifest.kind, "client");
        EXPECT_FALSE(manifest.expires);
        sequences.push_back(manifest.sequence.value_or(0));
    }
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3}));
    const Outcome launcher =
        dist({"publish-launcher", "--root", root().string(), "--secret-key", secret().string(),
              "--base-url", std::string(base_url), "--version", "9.0", "--entry-point", "game.bin",
              (dir / "v1").string()});
    ASSERT_EQ(launcher.status, 0) << launcher.err;
    const Manifest launcher_manifest = manifest_in(root() / "api/dist/v1/manifest/launcher/stable");
    EXPECT_EQ(launcher_manifest.kind, "launcher");
    EXPECT_EQ(launcher_manifest.sequence, 1u);

    // --sequence moves the order on, never back; later publishes count on from it.
    const std::string before = read_file(client_envelope());
    const Outcome behind = publish("1.3.0", dir / "v2", {"--sequence", "3"});
    EXPECT_EQ(behind.status, 1);
    EXPECT_NE(behind.err.find("the sequence 3 is not above 3"), std::string::npos) << behind.err;
    EXPECT_EQ(read_file(client_envelope()), before);
    ASSERT_EQ(publish("1.3.0", dir / "v2", {"--sequence", "40"}).status, 0);
    EXPECT_EQ(manifest_in(client_envelope()).sequence, 40u);
    ASSERT_EQ(publish("1.4.0", dir / "v1").status, 0);
    EXPECT_EQ(manifest_in(client_envelope()).sequence, 41u);

    // --expires-in signs a time that far from now.
    const auto start = std::chrono::system_clock::now();
    ASSERT_EQ(publish("1.5.0", dir / "v2", {"--expires-in", "30d"}).status, 0);
    const Manifest expiring = manifest_in(client_envelope());
    ASSERT_TRUE(expiring.expires);
    const auto expires = parse_rfc3339(*expiring.expires);
    ASSERT_TRUE(expires) << *expiring.expires;
    EXPECT_GE(*expires, std::chrono::floor<std::chrono::seconds>(start) + std::chrono::days(30));
    EXPECT_LE(*expires, std::chrono::system_clock::now() + std::chrono::days(30));
    for (const char* bad : {"0d", "30", "d", "1y"}) {
        const Outcome refused = publish("1.6.0", dir / "v1", {"--expires-in", bad});
        EXPECT_EQ(refused.status, 1) << bad;
        EXPECT_NE(refused.err.find("invalid --expires-in"), std::string::npos) << refused.err;
    }

    const Outcome verified = verify(root(), key);
    EXPECT_EQ(verified.status, 0) << verified.err;
}

TEST_F(Dist, VerifyRefusesATreeWhoseHistoryGoesBackwards) {
    ASSERT_EQ(publish("1.0.0", dir / "v1").status, 0);
    const std::string old_envelope = read_file(client_envelope());
    ASSERT_EQ(publish("1.1.0", dir / "v2").status, 0);
    ASSERT_EQ(verify(root(), key).status, 0);

    // The envelope of 1.0.0 put back: launchers that accepted 1.1.0 would refuse it.
    write_file(client_envelope(), old_envelope);
    const Outcome backwards = verify(root(), key);
    EXPECT_EQ(backwards.status, 1);
    EXPECT_NE(backwards.err.find("api/dist/v1/manifest/client/stable: the history goes backwards: "
                                 "its release 1.0.0 has sequence 1, below 2 of release 1.1.0"),
              std::string::npos)
        << backwards.err;

    // A client envelope at the launcher's address is named for what it is.
    fs::create_directories(root() / "api/dist/v1/manifest/launcher");
    write_file(root() / "api/dist/v1/manifest/launcher/stable", old_envelope);
    const Outcome misplaced = verify(root(), key);
    EXPECT_NE(misplaced.err.find("api/dist/v1/manifest/launcher/stable: is a client manifest at "
                                 "the launcher address"),
              std::string::npos)
        << misplaced.err;
}

TEST_F(Dist, RefusesAKeyOtherThanTheTreesOwn) {
    ASSERT_EQ(publish("1.0.0", dir / "v1").status, 0);
    const std::string before = read_file(client_envelope());
    ASSERT_EQ(dist({"keygen", "--secret-key", (dir / "other.key").string()}).status, 0);
    const Outcome run = dist({"publish", "--root", root().string(), "--secret-key",
                              (dir / "other.key").string(), "--base-url", std::string(base_url),
                              "--channel", "stable", "--version", "1.1.0", (dir / "v2").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("is published for the public key " + key), std::string::npos) << run.err;
    EXPECT_EQ(read_file(client_envelope()), before);
}

TEST_F(Dist, PublishesTheLauncher) {
    write_release(dir / "launcher",
                  {{"brimvale-launcher", game_data(3, 4096)}, {"hpatchz", game_data(4, 1024)}});
    const std::vector<std::string> common = {"publish-launcher",
                                             "--root",
                                             root().string(),
                                             "--secret-key",
                                             secret().string(),
                                             "--base-url",
                                             std::string(base_url),
                                             "--version",
                                             "1.0.2",
                                             (dir / "launcher").string()};
    const Outcome without_entry = dist(common);
    EXPECT_EQ(without_entry.status, 2);
    EXPECT_NE(without_entry.err.find("--entry-point is required"), std::string::npos);

    std::vector<std::string> args = common;
    args.insert(args.end() - 1, {"--entry-point", "brimvale-launcher"});
    const Outcome run = dist(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Manifest manifest = manifest_in(root() / "api/dist/v1/manifest/launcher/stable");
    EXPECT_EQ(manifest.entry_point, "brimvale-launcher");
    EXPECT_EQ(manifest.channel, "stable");
    EXPECT_EQ(manifest.version, "1.0.2");
    ASSERT_EQ(manifest.files.size(), 2u);
    EXPECT_EQ(manifest.files[0].path, "brimvale-launcher");
    EXPECT_TRUE(manifest.files[0].exec);
    EXPECT_TRUE(fs::is_regular_file(root() / "releases/launcher/1.0.2.json"));
    EXPECT_FALSE(fs::exists(client_envelope()));
    EXPECT_EQ(verify(root(), key).out, "verified 1 manifests, 2 files, 0 patches\n");
}

// Patches are made several at a time; each lands with its own pair, in the manifest's order.
TEST_F(Dist, MakesThePatchesOfManyChangedFilesEachForItsOwnPair) {
    Files first;
    Files second;
    for (std::uint32_t i = 0; i < 9; ++i) {
        const std::string path = "data/part" + std::to_string(i) + ".pak";
        first[path] = game_data(10 + i, 96 * 1024 + i * 4096);
        second[path] = first[path];
        second[path].replace(2000 + i * 100, 6, "CHANGE");
    }
    second["data/part4.pak"] = first["data/part4.pak"]; // unchanged: no patch
    write_release(dir / "many1", first);
    write_release(dir / "many2", second);
    ASSERT_EQ(publish("1.0.0", dir / "many1").status, 0);
    const Outcome published = publish("1.1.0", dir / "many2");
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_NE(published.out.find("9 files (8 new), 8 patches (8 new)\npatches save "),
              std::string::npos)
        << published.out;

    const Manifest manifest = manifest_in(client_envelope());
    ASSERT_EQ(manifest.patches.size(), 8u);
    for (const auto& [path, patches] : manifest.patches) {
        ASSERT_EQ(patches.size(), 1u) << path;
        EXPECT_EQ(patches[0].path, path);
        EXPECT_EQ(patches[0].from_sha256, sha256_hex(first[path]));
        EXPECT_EQ(patches[0].to_sha256, sha256_hex(second[path]));
    }
    EXPECT_EQ(manifest.patches.count("data/part4.pak"), 0u);
    // verify applies every patch to its old file and checks the result.
    const Outcome verified = verify(root(), key);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out, "verified 1 manifests, 9 files, 8 patches\n");
}

TEST_F(Dist, PatchesExecutablesThroughTheCodeTransformUnlessToldNotTo) {
    const Files first = {
        {"bin/game", test::elf(test::program(2000, 0x401000, 0x480000), 0x401000, 0x480000)}};
    const Files second = {{"bin/game", test::elf(test::program(2000, 0x401000, 0x480000, 40, 32),
                                                 0x401000, 0x480000)}};
    write_release(dir / "exe1", first);
    write_release(dir / "exe2", second);
    const struct {
        const char* name;
        std::vector<std::string> flags;
        char version;
    } cases[] = {
        {"by default", {}, '\x02'},
        {"with --no-code-transform", {"--no-code-transform"}, '\x01'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = dir / "trees" / c.name;
        for (const auto& [version, release] : {std::pair{"1.0.0", "exe1"}, {"1.1.0", "exe2"}}) {
            std::vector<std::string> args = {"publish",
                                             "--root",
                                             tree.string(),
                                             "--secret-key",
                                             secret().string(),
                                             "--base-url",
                                             std::string(base_url),
                                             "--channel",
                                             "stable",
                                             "--version",
                                             version};
            args.insert(args.end(), c.flags.begin(), c.flags.end());
            args.push_back((dir / release).string());
            const Outcome published = dist(args);
            ASSERT_EQ(published.status, 0) << published.err;
        }
        const Manifest manifest = manifest_in(tree / "api/dist/v1/manifest/client/stable");
        ASSERT_EQ(manifest.patches.count("bin/game"), 1u);
        const ManifestPatch& patch = manifest.patches.at("bin/game")[0];
        const std::string bytes =
            read_file(tree / "patches" / (patch.from_sha256 + "-" + patch.to_sha256));
        EXPECT_EQ(bytes.substr(0, 8), std::string("BVPATCH") + c.version);
        EXPECT_EQ(patch.algorithm, "brimvale-patch");
        // verify applies the patch to its old file and checks the result.
        const Outcome verified = verify(tree, key);
        EXPECT_EQ(verified.status, 0) << verified.err;
    }
}

TEST_F(Dist, PublishingTheSameContentAgainLeavesTheStoreAlone) {
    publish_both();
    const auto identities = [this] {
        std::map<std::string, std::pair<ino_t, std::int64_t>> out;
        for (const auto& sub : {"files", "patches"}) {
            for (const auto& entry : fs::directory_iterator(root() / sub)) {
                struct stat info {};
                ::stat(entry.path().c_str(), &info);
                out[entry.path().lexically_relative(root()).string()] = {info.st_ino,
                                                                         info.st_mtim.tv_nsec};
            }
        }
        return out;
    };
    // A patch published earlier in the zstd format is kept as it is, under its own name.
    const ManifestPatch first = manifest_in(client_envelope()).patches.at("game.bin")[0];
    const fs::path patch_file = root() / "patches" / (first.from_sha256 + "-" + first.to_sha256);
    write_file(dir / "old.bin", v1["game.bin"]);
    write_file(dir / "new.bin", v2["game.bin"]);
    ASSERT_EQ(
        test::run_program({"zstd", "-q", "-f", "-19", "--patch-from=" + (dir / "old.bin").string(),
                           (dir / "new.bin").string(), "-o", patch_file.string()})
            .status,
        0);
    const auto before = identities();
    const Outcome again = publish("1.1.0", dir / "v2", {"--entry-point", "game.bin"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("3 files (0 new), 1 patches (0 new)"), std::string::npos) << again.out;
    EXPECT_EQ(identities(), before);
    ASSERT_EQ(manifest_in(client_envelope()).patches.at("game.bin").size(), 1u);
    EXPECT_EQ(manifest_in(client_envelope()).patches.at("game.bin")[0].algorithm,
              "zstd-patch-from");
    EXPECT_EQ(verify(root(), key).status, 0);
}

// The launcher's own update commands against the published tree, served over HTTP: a fresh
// install of 1.0.0, then the update to 1.1.0 through the patch.
TEST_F(Dist, TheLauncherInstallsAndUpdatesFromThePublishedTree) {
    fs::create_directories(root());
    auto server = std::make_unique<httplib::Server>();
    ASSERT_TRUE(server->set_mount_point("/", root().string()));
    const test::LocalServer local(std::move(server));
    write_file(dir / "dev.key", std::string(test::dev_signing_seed) + "\n");
    fs::permissions(dir / "dev.key", fs::perms::owner_read | fs::perms::owner_write);
    const auto publish_dev = [&](const std::string& version, const fs::path& release) {
        const Outcome run =
            dist({"publish", "--root", root().string(), "--secret-key", (dir / "dev.key").string(),
                  "--base-url", local.origin() + "/", "--channel", "stable", "--version", version,
                  "--entry-point", "game.bin", release.string()});
        ASSERT_EQ(run.status, 0) << run.err;
    };

    Settings settings;
    settings.server_url = local.origin();
    AppState state(dir / "data", std::make_shared<HttpClient>(), settings);
    ensure_working_dirs(state.data_dir());
    test::RecordingHost host;
    host.resource_dir_ = BRIMVALE_BIN_DIR;
    const fs::path install = state.data_dir() / "client" / "stable";
    const auto command = [&](std::string_view name) {
        const CommandOutcome outcome = dispatch(state, host, name, "{}");
        EXPECT_TRUE(outcome.ok) << outcome.value.dump();
        return outcome.value;
    };

    publish_dev("1.0.0", dir / "v1");
    command("check_update");
    command("apply_update");
    EXPECT_TRUE(fs::is_regular_file(install / ".brimvale-install.json"));
    Files installed = read_tree(install);
    installed.erase(".brimvale-install.json");
    installed.erase(".brimvale-install.lock");
    EXPECT_TRUE(installed == v1);

    publish_dev("1.1.0", dir / "v2");
    const ordered_json plan = command("check_update");
    EXPECT_EQ(plan["target_version"], "1.1.0");
    ASSERT_EQ(plan["actions"].size(), 2u) << plan.dump();
    EXPECT_EQ(plan["actions"][0]["kind"], "full") << "added.txt";
    EXPECT_EQ(plan["actions"][1]["kind"], "patch") << "game.bin";
    EXPECT_EQ(plan["actions"][1]["patch"]["algorithm"], "brimvale-patch");
    EXPECT_EQ(plan["removed"], ordered_json::array({"dropped.txt"}));
    command("apply_update");
    installed = read_tree(install);
    installed.erase(".brimvale-install.json");
    installed.erase(".brimvale-install.lock");
    EXPECT_TRUE(installed == v2);
}

} // namespace
} // namespace brimvale
