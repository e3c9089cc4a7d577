/*
 * Tests the brimvale-dist tool and the launcher against the trees the tool writes: each test runs
 * the built program as a child process, then checks the exact text of both output streams and the
 * files, patches, compressed copies, release records and signed envelopes left under the tree,
 * often finishing with the tool's own verify. The Dist fixture makes a secret key with keygen and
 * two releases, 1.0.0 and 1.1.0, in a temporary directory, and its helpers build the publish and
 * verify command lines around them. WaitingPublish runs a publish with its standard error on a
 * pipe so a test can watch it wait for the tree's lock. Served adds an HTTP server over the tree,
 * and Player drives the launcher's own update commands against it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <utility>

#include <zstd.h>

#include "core/app/commands.hpp"
#include "core/model/envelope.hpp"
#include "core/model/paths.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/lock.hpp"
#include "core/transfer/http.hpp"
#include "patchfmt/executables.hpp"
#include "support/random_bytes.hpp"
#include "support/recording_host.hpp"
#include "support/release_server.hpp"
#include "support/run_program.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_names.hpp"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::read_file;
using test::sha256_hex;
using test::TempDir;
using test::write_file;

// Every publish names this base; file and patch URLs are it plus "/files/" and a digest, or
// "/patches/" and a pair of digests.
constexpr std::string_view base_url = "https://cdn.example/brimvale";

using Outcome = test::ProgramRun;

// Runs a program of the build with `args`, capturing both streams.
Outcome run_built(const std::string& program, const std::vector<std::string>& args) {
    // argv[0] is the program's full path in the build's binary directory, followed by the caller's
    // arguments in order.
    std::vector<std::string> argv{std::string(BRIMVALE_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(argv);
}

// Compressible bytes that look like game data: words of a small vocabulary with bursts of noise.
std::string game_data(std::uint32_t seed, std::size_t size) {
    // A small vocabulary so the result compresses well, which the compressed-copy tests depend on.
    static constexpr std::string_view words[] = {
        "castle ", "river ",   "brimvale ", "0x3f ",    "\n",  "sword ",
        "tile_",   "{\"hp\":", "},",        "lantern ", "42 ", "moor "};
    // Seeded, so one seed and size always give the same bytes: two files made with seed 3 and
    // equal sizes have the same content.
    std::mt19937 random(seed);
    std::string out;
    // A piece is at most 16 bytes, so reserving 32 past `size` covers the last overshoot before
    // the trim.
    out.reserve(size + 32);
    while (out.size() < size) {
        // One draw in eight adds 16 random bytes; the rest add a word.
        if (random() % 8 == 0) {
            for (int i = 0; i < 16; ++i) {
                out.push_back(static_cast<char>(random() & 0xff));
            }
        } else {
            out += words[random() % std::size(words)];
        }
    }
    // Cuts the last piece's overshoot so the result is exactly `size` bytes.
    out.resize(size);
    return out;
}

using Files = std::map<std::string, std::string>;

void write_release(const fs::path& dir, const Files& files) {
    // Each key is a path relative to `dir`, subdirectories included.
    for (const auto& [path, bytes] : files) {
        write_file(dir / path, bytes);
    }
}

// Everything below a directory, by relative path.
Files read_tree(const fs::path& dir) {
    Files files;
    // Walks every level; only regular files are kept.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            // Keys are relative paths with forward slashes, the form manifest paths and release
            // Files use, so trees and releases compare directly.
            files[entry.path().lexically_relative(dir).generic_string()] = read_file(entry.path());
        }
    }
    return files;
}

// ordered_json keeps keys in the order they were written, so this gives the order in which the
// tool wrote them.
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
        // The io directory is made before keygen runs.
        fs::create_directories(io());
        const Outcome keygen = dist({"keygen", "--secret-key", secret().string()});
        ASSERT_EQ(keygen.status, 0) << keygen.err;
        // The first 44 characters of keygen's output are the public key; its output is one
        // 44-character line, as the keygen test checks.
        key = keygen.out.substr(0, 44);

        // Release 1.0.0, and 1.1.0 with game.bin changed slightly, dropped.txt gone and
        // added.txt new.
        v1 = {{"game.bin", game_data(1, 600 * 1024)},
              {"data/same.txt", "unchanged\n"},
              {"dropped.txt", "only in 1.0.0\n"}};
        // game.bin of 1.1.0 is 1.0.0's with "PATCH" over 5 bytes at 1000, 2048 new bytes inserted
        // at 300000, and "xyz" over 3 bytes at 500000 of the grown content.
        std::string game = v1["game.bin"];
        game.replace(1000, 5, "PATCH");
        game.insert(300000, game_data(2, 2048));
        game.replace(500000, 3, "xyz");
        v2 = {{"game.bin", game}, {"data/same.txt", "unchanged\n"}, {"added.txt", "new\n"}};
        // Both releases are written up front; each test chooses which to publish.
        write_release(dir / "v1", v1);
        write_release(dir / "v2", v2);
    }

    fs::path io() const { return dir / "io"; }
    fs::path secret() const { return dir / "secret.key"; }
    fs::path root() const { return dir / "root"; }
    // Where publish writes the signed envelope of the client's stable channel; launcher releases
    // go under .../launcher/stable.
    fs::path client_envelope() const { return root() / "api/dist/v1/manifest/client/stable"; }

    Outcome dist(const std::vector<std::string>& args) const {
        return run_built("brimvale-dist", args);
    }

    // Options come first, then `extra`, then the release directory as the last argument.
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
        // `extra` goes before the release directory, which must stay last.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(release.string());
        return dist(args);
    }

    Outcome verify(const fs::path& tree, const std::string& public_key) const {
        return dist({"verify", "--root", tree.string(), "--public-key", public_key});
    }

    // Publishes 1.0.0 and then 1.1.0.
    void publish_both() const {
        // Both with game.bin as entry point; the second publish finds the first in the history and
        // makes its patches from it.
        const Outcome first = publish("1.0.0", dir / "v1", {"--entry-point", "game.bin"});
        ASSERT_EQ(first.status, 0) << first.err;
        const Outcome second = publish("1.1.0", dir / "v2", {"--entry-point", "game.bin"});
        ASSERT_EQ(second.status, 0) << second.err;
    }

    Manifest manifest_in(const fs::path& envelope_file) const {
        // The envelope is parsed and checked against the fixture's key.
        return verify_envelope(parse_envelope(read_file(envelope_file)), key);
    }

    TempDir dir;
    std::string key;
    Files v1;
    Files v2;
};

TEST_F(Dist, KeygenWritesAPrivateSecretAndPrintsThePublicKey) {
    struct stat info {};
    // The secret key file must exist with mode 0600 exactly: read and write for its owner only.
    ASSERT_EQ(::stat(secret().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string secret_line = read_file(secret());
    // 44 characters of seed and a newline.
    ASSERT_EQ(secret_line.size(), 45u);
    EXPECT_EQ(secret_line.back(), '\n');
    const std::string seed = secret_line.substr(0, 44);
    // The seed in the file must derive the very public key keygen printed.
    EXPECT_EQ(test::SigningKey::from_seed(seed).public_text(), key);

    // A fresh run, to look at both of its streams.
    const Outcome again = dist({"keygen", "--secret-key", (dir / "other.key").string()});
    ASSERT_EQ(again.status, 0);
    ASSERT_EQ(again.out.size(), 45u);
    EXPECT_EQ(again.out.find('\n'), 44u);
    EXPECT_EQ(again.err, "");
    const std::string other_seed = read_file(dir / "other.key").substr(0, 44);
    // The printed line holds the public key only, never the seed.
    EXPECT_EQ(again.out.find(other_seed), std::string::npos);
    EXPECT_EQ(test::SigningKey::from_seed(other_seed).public_text(), again.out.substr(0, 44));

    // An existing file, or a link where the file would go, is never replaced.
    fs::create_symlink(dir / "nowhere", dir / "link.key");
    // Both the real file and the dangling link are refused with exit 1 and one line on standard
    // error.
    for (const fs::path& existing : {secret(), dir / "link.key"}) {
        const Outcome refused = dist({"keygen", "--secret-key", existing.string()});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "brimvale-dist: the secret key file " + existing.string() +
                                   " already exists; refusing to overwrite it\n");
    }
    // The refused runs left the secret key as it was.
    EXPECT_EQ(read_file(secret()), secret_line);
    // The link was not followed: its target was never created.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(Dist, PublishesAReleaseWithPatchesFromTheLastOne) {
    publish_both();

    // The envelope: its four keys in order, signed by the printed key.
    const std::string envelope_text = read_file(client_envelope());
    const ordered_json envelope_json = ordered_json::parse(envelope_text);
    // The envelope's four keys must appear in exactly this order.
    EXPECT_EQ(keys_of(envelope_json),
              (std::vector<std::string>{"algorithm", "public_key", "manifest", "signature"}));
    const Envelope envelope = parse_envelope(envelope_text);
    EXPECT_EQ(envelope.algorithm, "ed25519");
    EXPECT_EQ(envelope.public_key, key);
    // Checks the signature against the key keygen printed.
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
    // Without --release-id the release id is the version.
    EXPECT_EQ(manifest.release_id, "1.1.0");
    // released_at is UTC to the second, in the form YYYY-MM-DDTHH:MM:SSZ.
    EXPECT_TRUE(
        std::regex_match(manifest.released_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << manifest.released_at;
    EXPECT_EQ(manifest.entry_point, "game.bin");

    // Exactly the files of 1.1.0, each stored under its digest and named by its absolute URL.
    std::uint64_t total = 0;
    Files listed;
    for (const auto& file : manifest.files) {
        // Each file must be stored under files/ named by its own SHA-256.
        listed[file.path] = read_file(root() / "files" / file.sha256);
        EXPECT_EQ(file.sha256, sha256_hex(v2[file.path]));
        EXPECT_EQ(file.size, v2[file.path].size());
        EXPECT_EQ(file.url, std::string(base_url) + "/files/" + file.sha256);
        // Only the entry point is marked executable.
        EXPECT_EQ(file.exec, file.path == "game.bin");
        total += file.size;
    }
    EXPECT_EQ(listed, v2);
    EXPECT_EQ(manifest.total_size, total);
    std::size_t copies = 0;
    // Stored names are digests of their own bytes, except the .zst copies, which are counted
    // apart.
    for (const auto& [name, bytes] : read_tree(root() / "files")) {
        if (name.ends_with(".zst")) {
            ++copies; // checked by the test of compressed copies
        } else {
            EXPECT_EQ(name, sha256_hex(bytes));
        }
    }
    EXPECT_EQ(read_tree(root() / "files").size(), 7u)
        << "five versions of 1.0.0 and 1.1.0, and a compressed copy of each game.bin";
    EXPECT_EQ(copies, 2u);

    // One patch, for the changed file, much smaller than the file.
    ASSERT_EQ(manifest.patches.size(), 1u);
    ASSERT_EQ(manifest.patches.at("game.bin").size(), 1u);
    const ManifestPatch& patch = manifest.patches.at("game.bin")[0];
    EXPECT_EQ(patch.path, "game.bin");
    // The patch's digests pair the 1.0.0 and 1.1.0 contents of game.bin.
    EXPECT_EQ(patch.from_sha256, sha256_hex(v1["game.bin"]));
    EXPECT_EQ(patch.to_sha256, sha256_hex(v2["game.bin"]));
    EXPECT_EQ(patch.algorithm, "brimvale-patch");
    // A patch's stored name is its from and to digests joined by a hyphen.
    const std::string name = patch.from_sha256 + "-" + patch.to_sha256;
    EXPECT_EQ(patch.url, std::string(base_url) + "/patches/" + name);
    const fs::path patch_file = root() / "patches" / name;
    const std::string patch_bytes = read_file(patch_file);
    EXPECT_EQ(patch.size, patch_bytes.size());
    EXPECT_EQ(patch.sha256, sha256_hex(patch_bytes));
    // Under a tenth of the new file's size.
    EXPECT_LT(patch.size * 10, v2["game.bin"].size());

    // It is a patch of our own format, and our applier turns the old file into the new one.
    EXPECT_EQ(patch_bytes.substr(0, 8), std::string("BVPATCH\x01", 8));
    write_file(dir / "old.bin", v1["game.bin"]);
    // hpatchz is given the old file, the patch and the output path.
    const Outcome applied = run_built("hpatchz", {"-f", (dir / "old.bin").string(),
                                                  patch_file.string(), (dir / "new.bin").string()});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_TRUE(read_file(dir / "new.bin") == v2["game.bin"]);
    // The old file's digest in the patch tells the applier that it was given other old content.
    std::string other_old = v1["game.bin"];
    // One bit changed in the old file; the size stays the same.
    other_old[200000] ^= 0x01;
    write_file(dir / "other.bin", other_old);
    const Outcome refused = run_built("hpatchz", {"-f", (dir / "other.bin").string(),
                                                  patch_file.string(), (dir / "bad.bin").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("checksum mismatch"), std::string::npos) << refused.err;

    // The history and the public key beside the manifests.
    EXPECT_TRUE(fs::is_regular_file(root() / "releases/stable/1.0.0.json"));
    EXPECT_TRUE(fs::is_regular_file(root() / "releases/stable/1.1.0.json"));
    // The public key file holds the key and a newline.
    EXPECT_EQ(read_file(root() / "api/dist/v1/pubkey"), key + "\n");

    const Outcome verified = verify(root(), key);
    EXPECT_EQ(verified.status, 0) << verified.err;
    // Only the live stable manifest counts, with its three files, one patch and one copy, that of
    // 1.1.0's game.bin.
    EXPECT_EQ(verified.out, "verified 1 manifests, 3 files, 1 patches, 1 compressed copy\n");
    EXPECT_EQ(verified.err, "");
}

// Copies only where they save 5%, one per content, signed into the manifest, reused only while
// they decompress to their content, and gone from a release published without them.
TEST_F(Dist, StoresCompressedCopiesThatPayAndRepairsDamagedOnes) {
    // a.dat and b.dat share seed and size, so they have one content and one copy; the random
    // noise.pak and the tiny and empty files get none.
    const Files release = {{"maps/a.dat", game_data(3, 300 * 1024)},
                           {"maps/b.dat", game_data(3, 300 * 1024)},
                           {"noise.pak", test::random_bytes(200 * 1024, 5)},
                           {"tiny.txt", "x\n"},
                           {"empty.txt", ""}};
    write_release(dir / "r", release);
    // Published without an entry point.
    const Outcome first = publish("1.0.0", dir / "r");
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string text = release.at("maps/a.dat");
    const std::string sha = sha256_hex(text);
    const fs::path copy = root() / "files" / (sha + ".zst");
    const std::string copy_bytes = read_file(copy);
    // The copy must be under half the content's size.
    EXPECT_LT(copy_bytes.size() * 2, text.size());
    // 5 files (4 new) because a.dat and b.dat share content; a first install fetches the copy
    // twice, 200 KiB of noise and 2 bytes of tiny.txt, so it saves twice the content's size less
    // its copy's.
    EXPECT_EQ(first.out,
              "published channel stable 1.0.0 (release 1.0.0, sequence 1): 5 files (4 new), 0 "
              "patches (0 new), 1 compressed copy (1 new)\ncompressed copies save " +
                  std::to_string(2 * (text.size() - copy_bytes.size())) +
                  " bytes of a first install (" +
                  std::to_string(2 * copy_bytes.size() + 200 * 1024 + 2) + " instead of " +
                  std::to_string(2 * text.size() + 200 * 1024 + 2) + ")\n");

    // The signed record, after the file's own keys; noise, tiny and empty files have none.
    const Envelope envelope = parse_envelope(read_file(client_envelope()));
    const ordered_json document = ordered_json::parse(*decode_base64(envelope.manifest));
    // Files are listed by path, so empty.txt comes first and maps/a.dat second.
    const ordered_json& a_json = document["files"][1];
    ASSERT_EQ(a_json["path"], "maps/a.dat");
    // The compressed record comes after the file's own five keys.
    EXPECT_EQ(keys_of(a_json),
              (std::vector<std::string>{"path", "size", "sha256", "url", "exec", "compressed"}));
    const Manifest manifest = verify_envelope(envelope, key);
    std::set<std::string> with_copy;
    for (const auto& file : manifest.files) {
        if (file.compressed) {
            with_copy.insert(file.path);
            EXPECT_EQ(*file.compressed,
                      (CompressedForm{"zstd", copy_bytes.size(), sha256_hex(copy_bytes),
                                      std::string(base_url) + "/files/" + sha + ".zst"}));
        }
    }
    // Both paths with that content name the same copy.
    EXPECT_EQ(with_copy, (std::set<std::string>{"maps/a.dat", "maps/b.dat"}));
    // One zstd frame of the content, which names its size (the window is checked by the
    // launcher's own decompressor, which every copy passes before it is published).
    EXPECT_EQ(ZSTD_getFrameContentSize(copy_bytes.data(), copy_bytes.size()), text.size());
    std::string decompressed(text.size(), '\0');
    EXPECT_EQ(ZSTD_decompress(decompressed.data(), decompressed.size(), copy_bytes.data(),
                              copy_bytes.size()),
              text.size());
    EXPECT_TRUE(decompressed == text);
    EXPECT_EQ(verify(root(), key).out,
              "verified 1 manifests, 4 files, 0 patches, 1 compressed copy\n");

    // A damaged copy (same size, or cut short): verify names it, and the next publish, which
    // reuses only a copy that decompresses to its content, makes it again.
    for (const bool cut : {false, true}) {
        std::string damaged = copy_bytes;
        damaged[damaged.size() / 2] ^= 0x20;
        write_file(copy, cut ? copy_bytes.substr(0, copy_bytes.size() - 9) : damaged);
        const Outcome checked = verify(root(), key);
        // verify fails and names the copy's path in its message.
        EXPECT_EQ(checked.status, 1);
        EXPECT_NE(checked.err.find("brimvale-dist: files/" + sha + ".zst: "), std::string::npos)
            << checked.err;
        // Each repair is a publish of a new version: 1.0.1 for the flipped copy, 1.0.2 for the cut
        // one.
        const std::string version = cut ? "1.0.2" : "1.0.1";
        const Outcome again = publish(version, dir / "r");
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_NE(again.out.find("1 compressed copy (0 new)\nrepaired 0 stored files, 0 patches "
                                 "and 1 compressed copy that did not match their digests or the "
                                 "history\n"),
                  std::string::npos)
            << again.out;
        // The remade copy is byte for byte the first one.
        EXPECT_TRUE(read_file(copy) == copy_bytes);
        EXPECT_EQ(verify(root(), key).status, 0);
    }
    // A sound copy is reused as it is.
    const auto written = fs::last_write_time(copy);
    const Outcome reused = publish("1.0.3", dir / "r");
    EXPECT_NE(reused.out.find("1 compressed copy (0 new)\ncompressed"), std::string::npos)
        << reused.out;
    EXPECT_EQ(fs::last_write_time(copy), written);

    // Without compression the manifest names no copy, and the stored one is left unreferenced.
    const Outcome plain = publish("1.0.4", dir / "r", {"--no-compress"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Sequence 5 after 1.0.0 to 1.0.4; the line ends without the savings line, since there are no
    // copies.
    EXPECT_EQ(plain.out, "published channel stable 1.0.4 (release 1.0.4, sequence 5): 5 files (0 "
                         "new), 0 patches (0 new), 0 compressed copies (0 new)\n");
    for (const auto& file : manifest_in(client_envelope()).files) {
        EXPECT_FALSE(file.compressed) << file.path;
    }
    // The copy stays in files/, counted once and reported unreferenced with its full size.
    const ordered_json status =
        ordered_json::parse(dist({"status", "--root", root().string(), "--json"}).out);
    EXPECT_EQ(status["compressed"]["count"], 1);
    EXPECT_EQ(status["unreferenced"]["compressed"]["bytes"], copy_bytes.size());
    // The live manifest names no copy, so verify counts none.
    EXPECT_EQ(verify(root(), key).out,
              "verified 1 manifests, 4 files, 0 patches, 0 compressed copies\n");
}

TEST_F(Dist, VerifyNamesEveryDefect) {
    publish_both();
    const Manifest manifest = manifest_in(client_envelope());
    const ManifestPatch patch = manifest.patches.at("game.bin")[0];
    // The stored path of data/same.txt, the same content in both releases.
    const std::string same = "files/" + sha256_hex(v2["data/same.txt"]);
    const std::string patch_name = "patches/" + patch.from_sha256 + "-" + patch.to_sha256;
    const std::string envelope_name = "api/dist/v1/manifest/client/stable";
    // Flips the lowest bit of the middle byte, keeping the size, so only the digest check can see
    // it.
    const auto flip_byte = [](const fs::path& file) {
        std::string bytes = read_file(file);
        bytes[bytes.size() / 2] ^= 0x01;
        write_file(file, bytes);
    };
    // A public key that signed nothing in the tree.
    const std::string other_key = test::SigningKey::throwaway().public_text();

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string public_key;
        std::string expected;
    };
    // Each expected text is the start of verify's message after "brimvale-dist: "; the digest that
    // follows is left open.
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
             // One bit of the signature changed, then encoded again, so the envelope still parses
             // and only the signature check fails.
             signature[10] ^= 0x40;
             envelope.signature = encode_base64(signature);
             write_file(tree / envelope_name, to_json(envelope).dump());
         },
         key, envelope_name + ": the signature does not verify with the public key " + key},
        {"the wrong public key", [](const fs::path&) {}, other_key,
         envelope_name + ": the signature does not verify with the public key " + other_key},
    };
    // Each case damages a fresh copy of the tree, so defects do not add up and the original stays
    // sound.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = dir / "copy";
        fs::remove_all(tree);
        fs::copy(root(), tree, fs::copy_options::recursive);
        c.damage(tree);
        const Outcome run = verify(tree, c.public_key);
        EXPECT_EQ(run.status, 1);
        // Each defect must give exit 1 and its message somewhere on standard error.
        EXPECT_NE(run.err.find("brimvale-dist: " + c.expected), std::string::npos) << run.err;
    }
}

TEST_F(Dist, RefusesWhatTheLauncherWouldRefuse) {
    const auto release = [this](const std::string& name, const Files& files) {
        write_release(dir / name, files);
        return dir / name;
    };
    // A release with a subdirectory but no files.
    fs::create_directories(dir / "empty/sub");
    fs::create_directories(dir / "linked");
    // A link to a file outside the release directory.
    fs::create_symlink("/etc/hostname", dir / "linked/host");
    // A key line that is not valid, made private so the key's mode is no reason to refuse it.
    write_file(dir / "bad.key", "bm90IGEgMzItYnl0ZSBzZWVk\n");
    fs::permissions(dir / "bad.key", fs::perms::owner_read | fs::perms::owner_write);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string expected;
    };
    // Every case publishes 1.0.0 and varies only the release directory, the key file or the
    // channel.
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
    // Names with a backslash or a colon, which the launcher refuses.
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
        // rfind at 0 returning 0 means standard error starts with the expected text.
        EXPECT_EQ(run.err.rfind("brimvale-dist: " + c.expected, 0), 0u) << run.err;
        // The refusal is one line.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // Refused before anything is written: the tree's root is never created.
        EXPECT_FALSE(fs::exists(root())) << "nothing is written";
    }
}

TEST_F(Dist, SignsTheKindASequenceFromTheHistoryAndAnExpiry) {
    // Three publishes of a channel take 1, 2 and 3; the launcher's history counts on its own.
    std::vector<std::uint64_t> sequences;
    // 1.2.0 republishes v1's content under a new version, which still takes the next sequence.
    for (const auto& [version, release] :
         {std::pair{"1.0.0", "v1"}, std::pair{"1.1.0", "v2"}, std::pair{"1.2.0", "v1"}}) {
        const Outcome run = publish(version, dir / release);
        ASSERT_EQ(run.status, 0) << run.err;
        const Manifest manifest = manifest_in(client_envelope());
        EXPECT_EQ(manifest.kind, "client");
        // No expiry unless one is asked for.
        EXPECT_FALSE(manifest.expires);
        // A missing sequence shows as 0, which the expected list never holds.
        sequences.push_back(manifest.sequence.value_or(0));
    }
    EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3}));
    // The launcher's releases keep a history of their own, so its first sequence is 1 whatever the
    // client's is.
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
    // A sequence equal to the live one is refused and the envelope is left as it was.
    const Outcome behind = publish("1.3.0", dir / "v2", {"--sequence", "3"});
    EXPECT_EQ(behind.status, 1);
    EXPECT_NE(behind.err.find("the sequence 3 is not above 3"), std::string::npos) << behind.err;
    EXPECT_EQ(read_file(client_envelope()), before);
    // 40 is above 3; the publish after it counts on to 41.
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
    // Floored to seconds because the signed time has no finer precision.
    EXPECT_GE(*expires, std::chrono::floor<std::chrono::seconds>(start) + std::chrono::days(30));
    EXPECT_LE(*expires, std::chrono::system_clock::now() + std::chrono::days(30));
    // A zero count, a count without a unit, a unit without a count, and a unit other than d.
    for (const char* bad : {"0d", "30", "d", "1y"}) {
        const Outcome refused = publish("1.6.0", dir / "v1", {"--expires-in", bad});
        EXPECT_EQ(refused.status, 1) << bad;
        EXPECT_NE(refused.err.find("invalid --expires-in"), std::string::npos) << refused.err;
    }

    // The tree as a whole, client and launcher histories, still verifies.
    const Outcome verified = verify(root(), key);
    EXPECT_EQ(verified.status, 0) << verified.err;
}

TEST_F(Dist, VerifyRefusesATreeWhoseHistoryGoesBackwards) {
    ASSERT_EQ(publish("1.0.0", dir / "v1").status, 0);
    // The envelope of 1.0.0 (sequence 1), kept to be written back later.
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
    // The client envelope of 1.0.0 written where the launcher's belongs.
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
    // A second key, not the one the tree was published with.
    ASSERT_EQ(dist({"keygen", "--secret-key", (dir / "other.key").string()}).status, 0);
    const Outcome run = dist({"publish", "--root", root().string(), "--secret-key",
                              (dir / "other.key").string(), "--base-url", std::string(base_url),
                              "--channel", "stable", "--version", "1.1.0", (dir / "v2").string()});
    EXPECT_EQ(run.status, 1);
    // Refused, naming the key the tree was published for; the envelope stays as it was.
    EXPECT_NE(run.err.find("is published for the public key " + key), std::string::npos) << run.err;
    EXPECT_EQ(read_file(client_envelope()), before);
}

TEST_F(Dist, PublishesTheLauncher) {
    // A launcher release of two files, both compressible.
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
    // A missing required option gives exit status 2, where the refusals elsewhere give 1.
    EXPECT_EQ(without_entry.status, 2);
    EXPECT_NE(without_entry.err.find("--entry-point is required"), std::string::npos);

    std::vector<std::string> args = common;
    // Inserted before the release directory, which must stay the last argument.
    args.insert(args.end() - 1, {"--entry-point", "brimvale-launcher"});
    const Outcome run = dist(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Manifest manifest = manifest_in(root() / "api/dist/v1/manifest/launcher/stable");
    EXPECT_EQ(manifest.entry_point, "brimvale-launcher");
    EXPECT_EQ(manifest.channel, "stable");
    EXPECT_EQ(manifest.version, "1.0.2");
    ASSERT_EQ(manifest.files.size(), 2u);
    // Files are listed by path, so brimvale-launcher comes before hpatchz.
    EXPECT_EQ(manifest.files[0].path, "brimvale-launcher");
    EXPECT_TRUE(manifest.files[0].exec);
    // Launcher releases are recorded under releases/launcher.
    EXPECT_TRUE(fs::is_regular_file(root() / "releases/launcher/1.0.2.json"));
    // Publishing the launcher writes no client envelope.
    EXPECT_FALSE(fs::exists(client_envelope()));
    EXPECT_EQ(verify(root(), key).out,
              "verified 1 manifests, 2 files, 0 patches, 2 compressed copies\n");
}

// Patches are made several at a time; each lands with its own pair, in the manifest's order.
TEST_F(Dist, MakesThePatchesOfManyChangedFilesEachForItsOwnPair) {
    Files first;
    Files second;
    // Nine files of different sizes, each changed at its own offset.
    for (std::uint32_t i = 0; i < 9; ++i) {
        const std::string path = "data/part" + std::to_string(i) + ".pak";
        first[path] = game_data(10 + i, 96 * 1024 + i * 4096);
        second[path] = first[path];
        second[path].replace(2000 + i * 100, 6, "CHANGE");
    }
    // part4 is put back to its 1.0.0 content: 8 files change and it keeps its stored content.
    second["data/part4.pak"] = first["data/part4.pak"]; // unchanged: no patch
    write_release(dir / "many1", first);
    write_release(dir / "many2", second);
    ASSERT_EQ(publish("1.0.0", dir / "many1").status, 0);
    const Outcome published = publish("1.1.0", dir / "many2");
    ASSERT_EQ(published.status, 0) << published.err;
    // 8 new contents and the reused part4; one copy per file, all but part4's new.
    EXPECT_NE(published.out.find("9 files (8 new), 8 patches (8 new), 9 compressed copies (8 new)\n"
                                 "patches save "),
              std::string::npos)
        << published.out;

    const Manifest manifest = manifest_in(client_envelope());
    ASSERT_EQ(manifest.patches.size(), 8u);
    for (const auto& [path, patches] : manifest.patches) {
        // Each changed file has exactly one patch, from its own 1.0.0 content to its own 1.1.0
        // content.
        ASSERT_EQ(patches.size(), 1u) << path;
        EXPECT_EQ(patches[0].path, path);
        EXPECT_EQ(patches[0].from_sha256, sha256_hex(first[path]));
        EXPECT_EQ(patches[0].to_sha256, sha256_hex(second[path]));
    }
    // The unchanged file has no patch.
    EXPECT_EQ(manifest.patches.count("data/part4.pak"), 0u);
    // verify applies every patch to its old file and checks the result.
    const Outcome verified = verify(root(), key);
    EXPECT_EQ(verified.status, 0) << verified.err;
    // verify counts the live manifest's 9 files, 8 patches and 9 copies.
    EXPECT_EQ(verified.out, "verified 1 manifests, 9 files, 8 patches, 9 compressed copies\n");
}

TEST_F(Dist, PatchesExecutablesThroughTheCodeTransformUnlessToldNotTo) {
    // 2000 functions; the new program edits every 40th and puts 32 bytes before the data items.
    const Files first = {
        {"bin/game", test::elf(test::program(2000, 0x401000, 0x480000), 0x401000, 0x480000)}};
    const Files second = {{"bin/game", test::elf(test::program(2000, 0x401000, 0x480000, 40, 32),
                                                 0x401000, 0x480000)}};
    write_release(dir / "exe1", first);
    write_release(dir / "exe2", second);
    // The version byte after "BVPATCH": 2 with the code transform, 1 without it.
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
        // A tree of its own for each case, so each makes its patch afresh.
        const fs::path tree = dir / "trees" / c.name;
        // 1.0.0 then 1.1.0, with the case's flags each time.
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

TEST_F(Dist, PublishingTheSameContentAgainChangesNothingAndReusesOnlyRecordedPatches) {
    publish_both();
    const Files before = read_tree(root());
    // The same version with the same content: nothing published, and every file of the tree byte
    // for byte the same.
    const Outcome again = publish("1.1.0", dir / "v2", {"--entry-point", "game.bin"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(
        again.out,
        "channel stable already has 1.1.0 with this content (sequence 2); nothing to publish\n");
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(read_tree(root()) == before);

    // Inode and modification time's nanoseconds of each stored file and patch; a file replaced or
    // rewritten shows a change in one of them.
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
    // A patch in the zstd format that the release's record lists is kept as it is when the
    // release is signed again (here with an expiry).
    const ManifestPatch first = manifest_in(client_envelope()).patches.at("game.bin")[0];
    const fs::path patch_file = root() / "patches" / (first.from_sha256 + "-" + first.to_sha256);
    write_file(dir / "old.bin", v1["game.bin"]);
    write_file(dir / "new.bin", v2["game.bin"]);
    // Overwrites the stored patch with one zstd makes with --patch-from at the given level.
    const auto zstd_patch = [&](const std::string& level) {
        ASSERT_EQ(test::run_program({"zstd", "-q", "-f", level,
                                     "--patch-from=" + (dir / "old.bin").string(),
                                     (dir / "new.bin").string(), "-o", patch_file.string()})
                      .status,
                  0);
    };
    zstd_patch("-19");
    const fs::path record = root() / "releases/stable/1.1.0.json";
    // The 1.1.0 record is edited to list the zstd patch's size, digest and algorithm, so the
    // history knows this patch.
    ordered_json recorded = ordered_json::parse(read_file(record));
    ordered_json& entry = recorded["manifest"]["patches"]["game.bin"][0];
    entry["size"] = fs::file_size(patch_file);
    entry["sha256"] = sha256_hex(read_file(patch_file));
    entry["algorithm"] = "zstd-patch-from";
    write_file(record, recorded.dump(2));
    const auto kept = identities();
    // Same content signed again, now with an expiry: a new sequence, 3.
    const Outcome resigned =
        publish("1.1.0", dir / "v2", {"--entry-point", "game.bin", "--expires-in", "30d"});
    ASSERT_EQ(resigned.status, 0) << resigned.err;
    EXPECT_EQ(resigned.out.rfind("signed channel stable 1.1.0 (release 1.1.0) again under "
                                 "sequence 3, its content unchanged: 3 files (0 new), 1 patches "
                                 "(0 new), 1 compressed copy (0 new)\n",
                                 0),
              0u)
        << resigned.out;
    // Nothing under files/ or patches/ was replaced or rewritten.
    EXPECT_EQ(identities(), kept);
    const Manifest signed_again = manifest_in(client_envelope());
    EXPECT_EQ(signed_again.sequence, 3u);
    EXPECT_TRUE(signed_again.expires);
    EXPECT_EQ(signed_again.patches.at("game.bin")[0].algorithm, "zstd-patch-from");

    // A patch that no record lists, put there by hand, is made afresh.
    zstd_patch("-3");
    const Outcome remade =
        publish("1.1.0", dir / "v2", {"--entry-point", "game.bin", "--expires-in", "30d"});
    ASSERT_EQ(remade.status, 0) << remade.err;
    EXPECT_NE(remade.out.find("\nrepaired 0 stored files, 1 patch and 0 compressed copies that "
                              "did not match their digests or the history\n"),
              std::string::npos)
        << remade.out;
    // The remade patch is the tool's own format again.
    EXPECT_EQ(manifest_in(client_envelope()).patches.at("game.bin")[0].algorithm, "brimvale-patch");

    // A damaged envelope is no release players can take: the same content is signed again.
    write_file(client_envelope(), "<html>");
    const Outcome mended = publish("1.1.0", dir / "v2", {"--entry-point", "game.bin"});
    ASSERT_EQ(mended.status, 0) << mended.err;
    // Sequence 5: 1 and 2 from the publishes, 3 from the re-signing, 4 from the remade patch, 5
    // now.
    EXPECT_EQ(
        mended.out.rfind("signed channel stable 1.1.0 (release 1.1.0) again under sequence 5", 0),
        0u)
        << mended.out;
    // The damage is only warned about on standard error; the publish succeeds.
    EXPECT_NE(mended.err.find("warning: the published manifest " + client_envelope().string() +
                              " is not a signed envelope ("),
              std::string::npos)
        << mended.err;
    EXPECT_EQ(verify(root(), key).status, 0);
}

// Escapes as the tool writes a name holding control characters.
std::string escaped(const std::string& text) {
    std::string out;
    // \n and \t by name, other bytes below 0x20 as \x and two hex digits (byte 1 becomes \x01);
    // bytes from 0x20 up, 0x7F and above included, pass as they are.
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            // Eight bytes hold the four characters and the terminating null.
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

// The slips a studio makes, each against a real tree holding 1.0.0 and the live 1.1.0 (with
// notes): refused with exit status 1 and one line, the tree left exactly as it was.
TEST_F(Dist, RefusesStudioSlipsWithNothingWritten) {
    // 1.1.0 is published with notes, so a later publish of it without them differs.
    write_file(dir / "notes.txt", "What changed in 1.1.0.\n");
    ASSERT_EQ(publish("1.0.0", dir / "v1").status, 0);
    ASSERT_EQ(publish("1.1.0", dir / "v2", {"--notes-file", (dir / "notes.txt").string()}).status,
              0);
    // aux.txt is a device name, data.pak differs from Data.pak only by case, and "b.txt " ends
    // with a space.
    write_release(dir / "windows",
                  {{"aux.txt", "a"}, {"Data.pak", "b"}, {"data.pak", "c"}, {"b.txt ", "d"}});
    const std::string tree = root().string();
    const std::string record = (root() / "releases/stable/1.1.0.json").string();
    const std::string record_text = read_file(record);
    // Filled by a slip's `before` and emptied by its `after`, releasing the lock.
    std::optional<platform::FileLock> held;
    const auto key_with_mode = [this](const std::string& name, fs::perms perms) {
        // Copies of the real key with other modes, so only the mode can make them refused.
        fs::copy_file(secret(), dir / name, fs::copy_options::overwrite_existing);
        fs::permissions(dir / name, perms);
        return (dir / name).string();
    };
    // Mode 0644: readable by group and others.
    const std::string open_key =
        key_with_mode("open.key", fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
    // Mode 0620: writable by the group.
    const std::string group_key = key_with_mode(
        "group.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
    const auto rollback = [&](const std::string& to) {
        return std::vector<std::string>{
            "rollback", "--root", tree, "--secret-key", secret().string(), "--channel",
            "stable",   "--to",   to};
    };
    // Publishes 1.2.0 of v1 with the given key file.
    const auto with_key = [&](const std::string& key_file) {
        std::vector<std::string> args = {"publish",
                                         "--root",
                                         tree,
                                         "--secret-key",
                                         key_file,
                                         "--base-url",
                                         std::string(base_url),
                                         "--channel",
                                         "stable",
                                         "--version",
                                         "1.2.0",
                                         (dir / "v1").string()};
        return args;
    };
    // Publishes `release` as `version` with the real key, options before the release directory.
    const auto publish_args = [&](const std::string& version, const std::string& release,
                                  std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"publish",
                                         "--root",
                                         tree,
                                         "--secret-key",
                                         secret().string(),
                                         "--base-url",
                                         std::string(base_url),
                                         "--channel",
                                         "stable",
                                         "--version",
                                         version};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((dir / release).string());
        return args;
    };

    // `before` runs ahead of the tree snapshot; `after` puts back whatever `before` changed.
    struct Slip {
        std::string name;
        std::function<void()> before;
        std::vector<std::string> args;
        /// The line after "brimvale-dist: ", or its start when `line_end` is set.
        std::string line;
        // Empty when `line` is the whole line.
        std::string line_end;
        std::function<void()> after;
    };
    // For slips that need no setting up or putting back.
    const auto nothing = [] {};
    // v1 against v2 differs in 3 files: game.bin, dropped.txt only in v1, added.txt only in v2.
    // 1.0.6 and the pre-release 1.1.0-rc.2 sort below 1.1.0, and 1.0.0 is in the history, hence
    // the rollback hint. The damaged record is cut to half, then written back by `after`.
    const std::vector<Slip> slips = {
        {"the live version again with other content", nothing, publish_args("1.1.0", "v1"),
         "version 1.1.0 is already published on channel stable with other content (3 files "
         "differ, the notes differ); publish it as a new version, or give --replace to change "
         "the live release for every player",
         "", nothing},
        {"the live version again without its notes", nothing, publish_args("1.1.0", "v2"),
         "version 1.1.0 is already published on channel stable with other content (the notes "
         "differ); publish it as a new version, or give --replace to change the live release "
         "for every player",
         "", nothing},
        {"an older version", nothing, publish_args("1.0.6", "v1"),
         "version 1.0.6 does not sort above the live version 1.1.0 of channel stable; every "
         "player would be moved to it. Publish a higher version",
         "", nothing},
        {"an earlier release again", nothing, publish_args("1.0.0", "v1"),
         "version 1.0.0 does not sort above the live version 1.1.0 of channel stable; every "
         "player would be moved to it. Publish a higher version, or brimvale-dist rollback --to "
         "1.0.0 to put the earlier release back on purpose",
         "", nothing},
        {"a pre-release of the live version", nothing, publish_args("1.1.0-rc.2", "v1"),
         "version 1.1.0-rc.2 does not sort above the live version 1.1.0 of channel stable; every "
         "player would be moved to it. Publish a higher version",
         "", nothing},
        {"a sequence past 2^63", nothing,
         publish_args("1.2.0", "v1", {"--sequence", "18446744073709551615"}),
         "the sequence 18446744073709551615 is above 2^63 (9223372036854775808); keep sequences "
         "at most that, so every later release has room above it",
         "", nothing},
        {"the live sequence", nothing, publish_args("1.2.0", "v1", {"--sequence", "2"}),
         "the sequence 2 is not above 2, the highest channel stable has published (" + tree +
             "/releases/stable); launchers that accepted that release would refuse this one",
         "", nothing},
        {"a damaged history record", [&] { fs::resize_file(record, record_text.size() / 2); },
         publish_args("1.2.0", "v1"), "cannot read the release record " + record + ": ",
         "; nothing was published. brimvale-dist repair-history --root " + tree + " --public-key " +
             key + " rebuilds the history from the signed manifests in the tree",
         [&] { write_file(record, record_text); }},
        {"names Windows cannot hold", nothing, publish_args("1.2.0", "windows"),
         (dir / "windows").string() +
             " holds names that cannot exist on Windows: aux.txt: aux.txt is a device name on "
             "Windows; b.txt : b.txt  is a name ending with a dot or a space, which Windows "
             "strips; data.pak differs only by case from Data.pak",
         "", nothing},
        {"a secret key others can read", nothing, with_key(open_key),
         "the secret key file " + open_key +
             " can be read or written by other users (mode 0644); make it private with chmod "
             "600 " +
             open_key,
         "", nothing},
        {"a secret key the group can write", nothing, with_key(group_key),
         "the secret key file " + group_key +
             " can be read or written by other users (mode 0620); make it private with chmod "
             "600 " +
             group_key,
         "", nothing},
        {"a second publish while one holds the tree",
         [&] {
             // The test process takes the tree's lock file itself, as a running publish would.
             const auto tree_dir = platform::Dir::open(root());
             ASSERT_TRUE(tree_dir);
             auto lock = tree_dir->lock(".brimvale-dist.lock");
             ASSERT_TRUE(lock);
             held = std::move(*lock);
         },
         publish_args("1.2.0", "v1"), "another publish holds " + tree, "", [&] { held.reset(); }},
        {"a release id another version has", nothing,
         publish_args("1.2.0", "v1", {"--release-id", "1.0.0"}),
         "the release id 1.0.0 already names version 1.0.0 of channel stable; give this release "
         "another --release-id",
         "", nothing},
        {"--replace of a version that is not live", nothing,
         publish_args("1.0.0", "v1", {"--replace"}),
         "--replace changes the live release 1.1.0 of channel stable, not 1.0.0; publish 1.0.0 "
         "without --replace",
         "", nothing},
        {"a rollback to a version never published", nothing, rollback("0.9"),
         "channel stable has no release 0.9 to roll back to; its history holds 1.0.0, 1.1.0", "",
         nothing},
        {"a rollback to the live version", nothing, rollback("1.1.0"),
         "1.1.0 is already the live release of channel stable", "", nothing},
    };
    // Each slip: set up, snapshot the tree, run, check, compare the tree, put back.
    for (const auto& slip : slips) {
        SCOPED_TRACE(slip.name);
        slip.before();
        const Files before = read_tree(root());
        const Outcome run = dist(slip.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        const std::string start = "brimvale-dist: " + slip.line;
        // Without `line_end` the whole of standard error must be that one line.
        if (slip.line_end.empty()) {
            EXPECT_EQ(run.err, start + "\n");
        } else {
            // With `line_end` the line must start with `line` and end with `line_end`; the
            // system's error text in between is left open.
            EXPECT_EQ(run.err.rfind(start, 0), 0u) << run.err;
            EXPECT_TRUE(run.err.ends_with(slip.line_end + "\n")) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
        // Refused slips write nothing.
        EXPECT_TRUE(read_tree(root()) == before) << "the tree changed";
        slip.after();
    }
    // 1.1.0 is still live, with its notes, after every slip.
    EXPECT_EQ(manifest_in(client_envelope()).version, "1.1.0");
    EXPECT_EQ(manifest_in(client_envelope()).notes, "What changed in 1.1.0.\n");
    EXPECT_EQ(verify(root(), key).status, 0);
}

// The shared table of names: the publisher refuses each release with a name Windows cannot
// hold, naming every such name, and accepts the rest. Names with a backslash or a colon are the
// launcher's own joining rules, refused before (see RefusesWhatTheLauncherWouldRefuse).
// A publish started while another holds the tree, with standard error on a pipe the test reads
// as the program writes it.
class WaitingPublish {
public:
    // Starts brimvale-dist with `args` at once; a failed pipe or spawn leaves pid_ at -1, and
    // reads then fail at once.
    explicit WaitingPublish(const std::vector<std::string>& args) {
        std::vector<std::string> argv{std::string(BRIMVALE_BIN_DIR) + "/brimvale-dist"};
        argv.insert(argv.end(), args.begin(), args.end());
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input and output go to /dev/null; only standard error is watched.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // The child's standard error is the pipe's write end.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        // The child closes the read end it does not need.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // posix_spawn takes non-const char pointers; they point into `argv`, which outlives the
        // call.
        std::vector<char*> pointers;
        for (auto& arg : argv) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        // The child gets this process's environment.
        if (::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        err_fd_ = fds[0];
    }

    WaitingPublish(const WaitingPublish&) = delete;
    WaitingPublish& operator=(const WaitingPublish&) = delete;

    // A still-running child is waited for, so no child outlives the test's object.
    ~WaitingPublish() {
        if (pid_ > 0) {
            finish();
        }
        if (err_fd_ >= 0) {
            ::close(err_fd_);
        }
    }

    /// Reads standard error until it holds `text` or the program closes it; true if it appeared.
    bool read_until(const std::string& text) {
        // err_ keeps every byte read, so text split across reads is still found; false on end of
        // file or error.
        while (err_.find(text) == std::string::npos) {
            if (!read_some()) {
                return false;
            }
        }
        return true;
    }

    /// Waits for the end; the exit status and everything written to standard error.
    std::pair<int, std::string> finish() {
        // The pipe is read to its end before waiting, so the child never blocks on a full pipe.
        while (read_some()) {
        }
        int status = 0;
        // Retried while a signal interrupts the wait.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        // The exit code, or 128 plus the signal number for a child killed by a signal.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err_};
    }

private:
    // Appends what the program wrote next; false once it has closed standard error.
    bool read_some() {
        char buffer[512];
        for (;;) {
            // Up to 512 bytes; retried when a signal interrupts, and 0 bytes means end of file.
            const ssize_t got = ::read(err_fd_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            err_.append(buffer, static_cast<std::size_t>(got));
            return true;
        }
    }

    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::string err_;
};

TEST_F(Dist, ASecondPublishWaitsAsLongAsItsWaitAllowsForTheTree) {
    ASSERT_EQ(publish("1.0.0", dir / "v1").status, 0);
    const std::string tree = root().string();
    const auto tree_dir = platform::Dir::open(root());
    ASSERT_TRUE(tree_dir);
    // The test holds the tree's lock, as another publish would.
    auto lock = tree_dir->lock(".brimvale-dist.lock");
    ASSERT_TRUE(lock);
    // Kept in an optional so that reset releases the lock partway through the test.
    std::optional<platform::FileLock> held = std::move(*lock);
    // The first line a waiting publish writes, up to the length of its wait.
    const std::string waiting = "brimvale-dist: another publish holds " + tree + "; waiting up to ";

    // The wait runs out while the lock is held: nothing is written.
    const Files before = read_tree(root());
    // A wait of one second runs out with the lock still held.
    const Outcome gave_up = publish("1.1.0", dir / "v2", {"--wait", "1"});
    EXPECT_EQ(gave_up.status, 1);
    // Two lines: the notice of the wait, then the refusal.
    EXPECT_EQ(gave_up.err,
              waiting + "1 second\nbrimvale-dist: another publish holds " + tree + "\n");
    EXPECT_TRUE(read_tree(root()) == before) << "the tree changed";

    // The lock is let go while the second publish waits: it goes on and publishes.
    std::vector<std::string> args = {"publish",
                                     "--root",
                                     tree,
                                     "--secret-key",
                                     secret().string(),
                                     "--base-url",
                                     std::string(base_url),
                                     "--channel",
                                     "stable",
                                     "--version",
                                     "1.1.0",
                                     "--wait",
                                     "600",
                                     (dir / "v2").string()};
    // A wait of 600 seconds, long enough for the lock to be released during it.
    WaitingPublish second(args);
    // The lock is released only once the child reports waiting, so the test covers a publish that
    // goes on after waiting.
    ASSERT_TRUE(second.read_until(waiting + "600 seconds\n"));
    // Releasing the lock lets the waiting publish go on.
    held.reset();
    const auto [status, err] = second.finish();
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(manifest_in(client_envelope()).version, "1.1.0");
    EXPECT_EQ(verify(root(), key).status, 0);
}

TEST_F(Dist, RefusesEveryNameWindowsCannotHold) {
    // A release directory of its own for each case.
    int index = 0;
    for (const auto& c : test::windows_name_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path release = dir / ("names" + std::to_string(index++));
        std::string expected;
        std::set<std::string> skipped;
        for (const auto& path : c.paths) {
            // Names with a backslash or a colon are left out: the launcher's rules refuse them
            // first, with another message.
            if (path.find_first_of("\\:") != std::string::npos) {
                skipped.insert(path);
                continue;
            }
            write_file(release / path, "x");
        }
        // A case made only of such names has nothing left to test.
        if (skipped.size() == c.paths.size()) {
            continue;
        }
        // The publisher reads a release in the order of its paths.
        std::vector<NameIssue> issues = c.issues;
        // By path, as the publisher reads; a stable sort keeps several issues of one path in the
        // table's order.
        std::stable_sort(issues.begin(), issues.end(),
                         [](const NameIssue& a, const NameIssue& b) { return a.path < b.path; });
        for (const auto& issue : issues) {
            if (!skipped.contains(issue.path)) {
                // Issues joined with "; ", each escaped as the tool writes control characters.
                expected += (expected.empty() ? "" : "; ") + escaped(describe(issue));
            }
        }
        // A dry run: accepted names write nothing, refused ones give the one line.
        const Outcome run = publish("1.0.0", release, {"--dry-run"});
        if (expected.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out.rfind("would publish channel stable 1.0.0", 0), 0u) << run.out;
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "brimvale-dist: " + release.string() +
                                   " holds names that cannot exist on Windows: " + expected + "\n");
        }
        // Whatever the outcome, the tree's root is never created.
        EXPECT_FALSE(fs::exists(root())) << "nothing is written";
    }
}

TEST_F(Dist, RepairsDamagedStoredContentOnTheNextPublishAndADryRunWritesNothing) {
    publish_both();
    const Manifest live = manifest_in(client_envelope());
    const ManifestPatch patch = live.patches.at("game.bin")[0];
    const fs::path same = root() / "files" / sha256_hex(v2["data/same.txt"]);
    const fs::path patch_file = root() / "patches" / (patch.from_sha256 + "-" + patch.to_sha256);
    // One bit of data/same.txt's stored content and of the patch, each kept at its size.
    for (const fs::path& file : {same, patch_file}) {
        std::string bytes = read_file(file);
        bytes[bytes.size() / 2] ^= 0x01; // the same size, other content
        write_file(file, bytes);
    }
    // v3 is v2 plus extra.txt, the "5 new bytes" of the dry run.
    Files v3 = v2;
    v3["extra.txt"] = "more\n";
    write_release(dir / "v3", v3);

    const Files before = read_tree(root());
    // The dry run counts what it would repair as well as what it would publish.
    const Outcome dry = publish("1.2.0", dir / "v3", {"--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out.rfind("would publish channel stable 1.2.0 (release 1.2.0) under sequence 3: "
                            "4 files (1 new), 1 patches (0 new), 1 compressed copy (0 new); 5 new "
                            "bytes of files, 0 of patches, 0 of compressed copies; nothing was "
                            "written\nwould repair 1 stored file, 1 patch and 0 compressed copies "
                            "that did not match their digests or the history\n",
                            0),
              0u)
        << dry.out;
    // The dry run wrote nothing, damage included.
    EXPECT_TRUE(read_tree(root()) == before) << "a dry run writes nothing";

    const Outcome run = publish("1.2.0", dir / "v3");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("published channel stable 1.2.0 (release 1.2.0, sequence 3): 4 files "
                            "(1 new), 1 patches (0 new), 1 compressed copy (0 new)\nrepaired 1 "
                            "stored file, 1 patch and 0 compressed copies that did not match their "
                            "digests or the history\n",
                            0),
              0u)
        << run.out;
    // The stored content is written back as it should be.
    EXPECT_EQ(read_file(same), "unchanged\n");
    const Outcome verified = verify(root(), key);
    EXPECT_EQ(verified.status, 0) << verified.err;
}

TEST_F(Dist, RepairHistoryRebuildsTheHistoryFromTheSignedManifests) {
    publish_both();
    const std::string tree = root().string();
    const fs::path record = root() / "releases/stable/1.1.0.json";
    // The record cut to 100 bytes, which no longer parses.
    const std::string damaged = read_file(record).substr(0, 100);
    write_file(record, damaged);
    const std::vector<std::string> repair = {"repair-history", "--root", tree, "--public-key", key};
    // The damaged record is set aside as .damaged and the live release recorded again from its
    // signed manifest.
    const Outcome repaired = dist(repair);
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(repaired.out.rfind(
                  "channel stable: cannot read the release record " + record.string() + ": ", 0),
              0u)
        << repaired.out;
    EXPECT_NE(repaired.out.find("; set aside as 1.1.0.json.damaged\nchannel stable: recorded the "
                                "live release 1.1.0 (release 1.1.0, sequence 2) again from its "
                                "signed manifest\n"),
              std::string::npos)
        << repaired.out;
    EXPECT_EQ(read_file(root() / "releases/stable/1.1.0.json.damaged"), damaged);
    // A second run finds the two records sound: the intact 1.0.0 and the rebuilt 1.1.0.
    EXPECT_EQ(dist(repair).out, "channel stable: the history is sound (2 releases)\n");
    ASSERT_EQ(publish("1.2.0", dir / "v1").status, 0);
    // The rebuilt record carries sequence 2, so the next publish takes 3.
    EXPECT_EQ(manifest_in(client_envelope()).sequence, 3u);

    // A tree whose history is gone: its next publish would start the sequences again, so it is
    // refused until the history is rebuilt.
    fs::remove_all(root() / "releases");
    const Outcome refused = publish("1.3.0", dir / "v2");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "brimvale-dist: the release history " + tree +
                               "/releases/stable does not record the live release 1.2.0 (release "
                               "1.2.0, sequence 3); nothing was published. brimvale-dist "
                               "repair-history --root " +
                               tree + " --public-key " + key +
                               " rebuilds the history from the signed manifests in the tree\n");
    // Only the live release is recorded again.
    EXPECT_EQ(dist(repair).out, "channel stable: recorded the live release 1.2.0 (release 1.2.0, "
                                "sequence 3) again from its signed manifest\n");
    ASSERT_EQ(publish("1.3.0", dir / "v2").status, 0);
    // Sequences go on from the live 3.
    EXPECT_EQ(manifest_in(client_envelope()).sequence, 4u);
    EXPECT_EQ(verify(root(), key).status, 0);
}

// What a tree serves, for scripts: two channels, one with an expiry and a mirror, and the
// launcher, all published at fixed times so the whole report is known.
TEST_F(Dist, StatusReportsEachChannelAndWhatNoLiveReleaseUses) {
    // One mirror with a trailing slash, the base URL, and the first again without its slash: the
    // manifest keeps one mirror, the first without its slash.
    const std::vector<std::string> mirror = {"--mirror", "https://eu.example/brimvale/",
                                             "--mirror", std::string(base_url),
                                             "--mirror", "https://eu.example/brimvale"};
    // Fixed release times, so every time in the report is known.
    ASSERT_EQ(publish("1.0.0", dir / "v1", {"--released-at", "2099-01-01T00:00:00Z"}).status, 0);
    // The expiry is counted from --released-at, not the clock: 30 days after it.
    std::vector<std::string> second = {"--released-at", "2099-02-01T00:00:00Z", "--expires-in",
                                       "30d"};
    second.insert(second.end(), mirror.begin(), mirror.end());
    const Outcome stable = publish("1.1.0", dir / "v2", second);
    ASSERT_EQ(stable.status, 0) << stable.err;
    const Files ptr = {{"game.bin", game_data(7, 9000)}, {"ptr.txt", "test realm\n"}};
    write_release(dir / "ptr", ptr);
    // The ptr channel, its own history, with a pre-release version.
    ASSERT_EQ(publish("2.0.0-beta.1", dir / "ptr", {"--released-at", "2099-01-15T00:00:00Z"}, "ptr")
                  .status,
              0);
    const Files launcher = {{"brimvale-launcher", game_data(3, 4096)}, {"hpatchz", "applier\n"}};
    write_release(dir / "launcher", launcher);
    ASSERT_EQ(dist({"publish-launcher", "--root", root().string(), "--secret-key",
                    secret().string(), "--base-url", std::string(base_url), "--version", "1.0.2",
                    "--entry-point", "brimvale-launcher", "--released-at", "2099-01-20T00:00:00Z",
                    (dir / "launcher").string()})
                  .status,
              0);

    // A later publish without --mirror is warned that the mirrors go.
    const Manifest with_mirror = manifest_in(client_envelope());
    EXPECT_EQ(with_mirror.mirrors, std::vector<std::string>{"https://eu.example/brimvale"});
    EXPECT_EQ(with_mirror.expires, "2099-03-03T00:00:00Z");
    // A dry run, so the warning costs nothing.
    const Outcome dropped = publish("1.2.0", dir / "v1", {"--dry-run"});
    EXPECT_NE(dropped.err.find("warning: the live release lists the mirrors "
                               "https://eu.example/brimvale; this one lists none (give --mirror "
                               "again to keep them)"),
              std::string::npos)
        << dropped.err;
    // An ftp mirror is refused with one line on standard error.
    const Outcome bad_mirror = publish("1.2.0", dir / "v1", {"--mirror", "ftp://m.example"});
    EXPECT_EQ(bad_mirror.err, "brimvale-dist: the mirror ftp://m.example is not an absolute http "
                              "or https URL without query or fragment\n");

    // Total bytes of a release's files.
    const auto sizes = [](const Files& files) {
        std::uint64_t total = 0;
        for (const auto& [path, bytes] : files) {
            total += bytes.size();
        }
        return total;
    };
    // Every file of the tree: stored contents, copies, patches, records and envelopes.
    std::uint64_t tree_bytes = 0;
    for (const auto& [path, bytes] : read_tree(root())) {
        tree_bytes += bytes.size();
    }
    // files/ holds the contents and, counted apart, their compressed copies.
    std::uint64_t stored_files = 0;
    std::uint64_t stored_bytes = 0;
    std::uint64_t stored_copies = 0;
    std::uint64_t copy_bytes = 0;
    // files/ holds contents and, named with .zst, their compressed copies, counted apart.
    for (const auto& [name, bytes] : read_tree(root() / "files")) {
        (name.ends_with(".zst") ? stored_copies : stored_files) += 1;
        (name.ends_with(".zst") ? copy_bytes : stored_bytes) += bytes.size();
    }
    // 0 for a content with no copy.
    const auto copy_size = [&](const std::string& content) -> std::uint64_t {
        const fs::path copy = root() / "files" / (sha256_hex(content) + ".zst");
        return fs::exists(copy) ? fs::file_size(copy) : 0;
    };
    // Counts each path whose content has a copy, and the bytes of those copies.
    const auto compressed = [&](const Files& files) {
        std::uint64_t count = 0;
        std::uint64_t bytes = 0;
        for (const auto& [path, content] : files) {
            count += copy_size(content) > 0 ? 1 : 0;
            bytes += copy_size(content);
        }
        return std::pair(count, bytes);
    };
    // The size the manifest records for the one patch.
    const std::uint64_t patch_bytes = with_mirror.patches.at("game.bin")[0].size;

    // Every channel entry starts with kind, channel and a null problem; update adds its other keys
    // after them.
    const auto channel = [](const std::string& kind, const std::string& name) {
        ordered_json entry = ordered_json::object();
        entry["kind"] = kind;
        entry["channel"] = name;
        entry["problem"] = nullptr;
        return entry;
    };
    ordered_json ptr_entry = channel("client", "ptr");
    // The ptr release has no expiry, patches or mirrors.
    ptr_entry.update(ordered_json{{"version", "2.0.0-beta.1"},
                                  {"release_id", "2.0.0-beta.1"},
                                  {"sequence", 1},
                                  {"released_at", "2099-01-15T00:00:00Z"},
                                  {"expires", nullptr},
                                  {"seconds_left", nullptr},
                                  {"rollback_from", nullptr},
                                  {"files", 2},
                                  {"bytes", sizes(ptr)},
                                  {"compressed", compressed(ptr).first},
                                  {"compressed_bytes", compressed(ptr).second},
                                  {"patches", 0},
                                  {"patch_bytes", 0},
                                  {"patches_from", ordered_json::array()},
                                  {"base_url", base_url},
                                  {"mirrors", ordered_json::array()}});
    ordered_json stable_entry = channel("client", "stable");
    // The expiry is 30 days after release and the report is taken 19 days 12 hours before it: 19 *
    // 86400 + 12 * 3600 = 1684800 seconds left.
    stable_entry.update(
        ordered_json{{"version", "1.1.0"},
                     {"release_id", "1.1.0"},
                     {"sequence", 2},
                     {"released_at", "2099-02-01T00:00:00Z"},
                     {"expires", "2099-03-03T00:00:00Z"},
                     {"seconds_left", 19 * 86400 + 12 * 3600},
                     {"rollback_from", nullptr},
                     {"files", 3},
                     {"bytes", sizes(v2)},
                     {"compressed", compressed(v2).first},
                     {"compressed_bytes", compressed(v2).second},
                     {"patches", 1},
                     {"patch_bytes", patch_bytes},
                     {"patches_from", ordered_json::array({"1.0.0"})},
                     {"base_url", base_url},
                     {"mirrors", ordered_json::array({"https://eu.example/brimvale"})}});
    ordered_json launcher_entry = channel("launcher", "stable");
    launcher_entry.update(ordered_json{{"version", "1.0.2"},
                                       {"release_id", "1.0.2"},
                                       {"sequence", 1},
                                       {"released_at", "2099-01-20T00:00:00Z"},
                                       {"expires", nullptr},
                                       {"seconds_left", nullptr},
                                       {"rollback_from", nullptr},
                                       {"files", 2},
                                       {"bytes", sizes(launcher)},
                                       {"compressed", compressed(launcher).first},
                                       {"compressed_bytes", compressed(launcher).second},
                                       {"patches", 0},
                                       {"patch_bytes", 0},
                                       {"patches_from", ordered_json::array()},
                                       {"base_url", base_url},
                                       {"mirrors", ordered_json::array()}});
    // A count and its bytes, in that order.
    const auto usage = [](std::uint64_t count, std::uint64_t bytes) {
        return ordered_json{{"count", count}, {"bytes", bytes}};
    };
    // Only 1.0.0's own files (the old game.bin, its compressed copy and dropped.txt) serve no
    // live release.
    EXPECT_EQ(compressed(ptr).first + compressed(v2).first + compressed(launcher).first + 1,
              stored_copies);
    // Unreferenced are 1.0.0's game.bin and dropped.txt, the copy of that game.bin, and no patch.
    const ordered_json expected = {
        {"tree", root().string()},
        {"at", "2099-02-11T12:00:00Z"},
        {"channels", {ptr_entry, stable_entry, launcher_entry}},
        {"files", usage(stored_files, stored_bytes)},
        {"compressed", usage(stored_copies, copy_bytes)},
        {"patches", usage(1, patch_bytes)},
        {"total_bytes", tree_bytes},
        {"unreferenced",
         {{"files", usage(2, v1["game.bin"].size() + v1["dropped.txt"].size())},
          {"compressed", usage(1, copy_size(v1["game.bin"]))},
          {"patches", usage(0, 0)}}},
    };
    // --at fixes the time the report is taken.
    const Outcome json =
        dist({"status", "--root", root().string(), "--json", "--at", "2099-02-11T12:00:00Z"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The JSON report must be exactly the expected document, indented by two, with a newline.
    EXPECT_EQ(json.out, expected.dump(2) + "\n");

    // The text report is checked only in pieces.
    const Outcome text =
        dist({"status", "--root", root().string(), "--at", "2099-02-11T12:00:00Z"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("client stable: 1.1.0 (release 1.1.0), sequence 2, released "
                            "2099-02-01T00:00:00Z, expires 2099-03-03T00:00:00Z (19 days 12 hours "
                            "left)\n  3 files, "),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("; 1 patch ("), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(") from 1.0.0\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("not referenced by a live release: 2 files ("), std::string::npos)
        << text.out;
}

// A launcher with a data folder of its own, pointed at a tree served over HTTP, driven by the
// launcher's own commands.
class Player {
public:
    // The launcher's state under `data`, pointed at `origin`; it installs the client's stable
    // channel under data/client/stable.
    Player(const fs::path& data, const std::string& origin)
        : state_(data, std::make_shared<HttpClient>(), settings_for(origin)),
          install_(data / "client" / "stable") {
        // Creates the data directory's working folders before any command runs.
        ensure_working_dirs(state_.data_dir());
        // The host's resource directory is the build's binary directory.
        host_.resource_dir_ = BRIMVALE_BIN_DIR;
    }

    ordered_json command(std::string_view name) {
        // Every command gets "{}" as arguments; a failed one fails the test, but its value is
        // still returned.
        const CommandOutcome outcome = dispatch(state_, host_, name, "{}");
        EXPECT_TRUE(outcome.ok) << outcome.value.dump();
        return outcome.value;
    }

    /// Checks and applies the update; returns the plan.
    ordered_json update() {
        // check_update's plan is kept for the test; apply_update carries it out.
        ordered_json plan = command("check_update");
        command("apply_update");
        return plan;
    }

    Files installed() const {
        // The launcher's install record and lock are left out, so the tree compares with the
        // release's files.
        Files files = read_tree(install_);
        files.erase(".brimvale-install.json");
        files.erase(".brimvale-install.lock");
        return files;
    }

private:
    static Settings settings_for(const std::string& origin) {
        Settings settings;
        settings.server_url = origin;
        return settings;
    }

    AppState state_;
    test::RecordingHost host_;
    fs::path install_;
};

class Served : public Dist {
protected:
    void SetUp() override {
        Dist::SetUp();
        // The root is created before it is mounted.
        fs::create_directories(root());
        auto server = std::make_unique<httplib::Server>();
        // The server serves the tree's files at "/".
        ASSERT_TRUE(server->set_mount_point("/", root().string()));
        local = std::make_unique<test::LocalServer>(std::move(server));
        // The dev seed, made private, since publish refuses a key file others can read.
        write_file(dir / "dev.key", std::string(test::dev_signing_seed) + "\n");
        fs::permissions(dir / "dev.key", fs::perms::owner_read | fs::perms::owner_write);
    }

    // Publishes with the key the launchers of this build trust.
    Outcome publish_dev(const std::vector<std::string>& command, const std::string& version,
                        const fs::path& release, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = command;
        args.insert(args.end(), {"--root", root().string(), "--secret-key",
                                 (dir / "dev.key").string(), "--channel", "stable"});
        // rollback takes --to and no release directory; a publish takes the server's origin as
        // base URL, the version and game.bin as entry point.
        if (command[0] == "rollback") {
            args.insert(args.end(), {"--to", version});
        } else {
            args.insert(args.end(), {"--base-url", local->origin() + "/", "--version", version,
                                     "--entry-point", "game.bin"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        // A rollback passes an empty path, so nothing is appended.
        if (!release.empty()) {
            args.push_back(release.string());
        }
        const Outcome run = dist(args);
        // Every publish_dev must succeed.
        EXPECT_EQ(run.status, 0) << run.err;
        return run;
    }

    std::unique_ptr<test::LocalServer> local;
};

// The launcher's own update commands against the published tree, served over HTTP: a fresh
// install of 1.0.0, then the update to 1.1.0 through the patch.
TEST_F(Served, TheLauncherInstallsAndUpdatesFromThePublishedTree) {
    Player player(dir / "data", local->origin());
    publish_dev({"publish"}, "1.0.0", dir / "v1");
    // The first update is a fresh install of 1.0.0.
    player.update();
    EXPECT_TRUE(fs::is_regular_file(dir / "data/client/stable/.brimvale-install.json"));
    EXPECT_TRUE(player.installed() == v1);

    publish_dev({"publish"}, "1.1.0", dir / "v2");
    const ordered_json plan = player.update();
    EXPECT_EQ(plan["target_version"], "1.1.0");
    // Two actions: added.txt downloaded whole and game.bin patched; same.txt needs none.
    ASSERT_EQ(plan["actions"].size(), 2u) << plan.dump();
    EXPECT_EQ(plan["actions"][0]["kind"], "full") << "added.txt";
    EXPECT_EQ(plan["actions"][1]["kind"], "patch") << "game.bin";
    EXPECT_EQ(plan["actions"][1]["patch"]["algorithm"], "brimvale-patch");
    // dropped.txt is not in 1.1.0, so the update removes it.
    EXPECT_EQ(plan["removed"], ordered_json::array({"dropped.txt"}));
    EXPECT_TRUE(player.installed() == v2);
}

// The two deliberate exceptions reach a launcher that already had the newer release: a rollback
// puts the older files back, a replacement the new content of the same version.
TEST_F(Served, APlayerFollowsARollbackAndAReplacement) {
    Player player(dir / "data", local->origin());
    publish_dev({"publish"}, "1.0.0", dir / "v1");
    publish_dev({"publish"}, "1.1.0", dir / "v2");
    player.update();
    ASSERT_TRUE(player.installed() == v2);

    // The rollback signs 1.0.0 again under sequence 3, with one new patch.
    const Outcome rolled = publish_dev({"rollback"}, "1.0.0", {});
    EXPECT_EQ(
        rolled.out.rfind("rolled back channel stable from 1.1.0 to 1.0.0 (release 1.0.0, "
                         "sequence 3): 3 files (0 new), 1 patches (1 new), 1 compressed copy (0 "
                         "new)\nplayers: every "
                         "launcher on 1.1.0 installs the files of 1.0.0 at its next "
                         "update\n",
                         0),
        0u)
        << rolled.out;
    // A launcher on 1.1.0 follows the rollback to 1.0.0's files.
    const ordered_json back = player.update();
    EXPECT_EQ(back["target_version"], "1.0.0");
    EXPECT_TRUE(player.installed() == v1);
    const ordered_json record =
        ordered_json::parse(read_file(root() / "releases/stable/1.0.0.json"));
    // The 1.0.0 record now holds sequence 3 and where it rolled back from.
    EXPECT_EQ(record["sequence"], 3);
    EXPECT_EQ(record["rollback_from"], "1.1.0");

    Files fixed = v1;
    fixed["data/same.txt"] = "fixed without a new version\n";
    write_release(dir / "fixed", fixed);
    // --replace publishes new content under the live version 1.0.0, under sequence 4.
    const Outcome replaced = publish_dev({"publish"}, "1.0.0", dir / "fixed", {"--replace"});
    EXPECT_EQ(replaced.out.rfind("replaced the content of channel stable 1.0.0 under sequence 4: "
                                 "3 files (1 new), 1 patches (0 new), 1 compressed copy (0 new)\n"
                                 "players: every launcher "
                                 "that installed 1.0.0 updates to its new content at its next "
                                 "check\n",
                                 0),
              0u)
        << replaced.out;
    // The update brings the replaced content of the same version.
    player.update();
    EXPECT_TRUE(player.installed() == fixed);
    // The tree was signed with the dev key, so verify is given its public key.
    const Outcome verified = verify(root(), std::string(test::dev_public_key));
    EXPECT_EQ(verified.status, 0) << verified.err;
}

} // namespace
} // namespace brimvale
