/*
 * Checks how the install state is stored on disk. Loading turns any absent, unreadable or damaged
 * record into the empty InstallState rather than failing. Saving writes a temporary file next to
 * the state file and then renames it into place. load_text puts a text where install_state_file
 * says the record lives, inside a fresh TempDir, and loads it back, so the cases read through the
 * same path an install does. The quick reader and the general reader must agree on every text, and
 * install_state_text must match the JSON library's indented dump byte for byte.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/model/error.hpp"
#include "core/model/install_state.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Both digests have the 64-character length of a hex SHA-256; the tests only need them to differ.
const std::string digest_a(64, 'a');
const std::string digest_b(64, 'b');

// The second file has size and mtime 0, so zero values are written and read too; its written form
// must equal two_file_text exactly.
InstallState two_file_state() {
    InstallState state;
    state.version = "1.4.0";
    state.release_id = "r-140";
    state.entry_point = "bin/game.exe";
    state.files["bin/game.exe"] = {digest_a, 1024, 1700000000};
    state.files["data/pak0.pak"] = {digest_b, 0, 0};
    return state;
}

// The exact bytes install_state_text gives for two_file_state: two-space indent, keys in the order
// version, release_id, entry_point, files, and no trailing newline; WrittenBytes and the save test
// compare against it.
const char* const two_file_text = R"({
  "version": "1.4.0",
  "release_id": "r-140",
  "entry_point": "bin/game.exe",
  "files": {
    "bin/game.exe": {
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "size": 1024,
      "mtime": 1700000000
    },
    "data/pak0.pak": {
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "size": 0,
      "mtime": 0
    }
  }
})";

// Each call uses its own fresh TempDir, so no case can see another case's file.
InstallState load_text(const std::string& text) {
    TempDir dir;
    write_file(install_state_file(dir.path()), text);
    return load_install_state(dir.path());
}

// Every case must load as InstallState{}, never as a partly filled state and never as an
// exception: wrong types, nulls where values belong, out-of-range integers, repeated keys, a
// byte-order mark, trailing text and non-JSON all count as damage.
TEST(InstallState, DamagedFilesLoadAsTheEmptyState) {
    const std::string entry = R"("sha256": "x", "size": 1)";
    // entry is a file record without mtime, and each case builds on it so that it breaks exactly
    // one rule. 9223372036854775808 is one past the largest int64, so the range check must be
    // exact. A key repeated inside a record is damage, whereas a path repeated in files is not
    // (see the next test but one).
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"missing mtime", R"({"version": "1", "files": {"a": {)" + entry + "}}}"},
        {"negative size",
         R"({"version": "1", "files": {"a": {"sha256": "x", "size": -1, "mtime": 0}}})"},
        {"fractional mtime",
         R"({"version": "1", "files": {"a": {)" + entry + R"(, "mtime": 1.5}}})"},
        {"mtime beyond i64",
         R"({"version": "1", "files": {"a": {)" + entry + R"(, "mtime": 9223372036854775808}}})"},
        {"null version", R"({"version": null})"},
        {"null files", R"({"version": "1", "files": null})"},
        {"null entry", R"({"version": "1", "files": {"a": null}})"},
        {"null digest",
         R"({"version": "1", "files": {"a": {"sha256": null, "size": 1, "mtime": 0}}})"},
        {"files not an object", R"({"version": "1", "files": []})"},
        {"version not a string", R"({"version": 1})"},
        {"trailing second object", R"({"version": "1"} {"version": "2"})"},
        {"byte-order mark", "\xEF\xBB\xBF{\"version\": \"1\"}"},
        {"repeated top-level key", R"({"version": "1", "version": "2"})"},
        {"repeated key in an entry",
         R"({"version": "1", "files": {"a": {)" + entry + R"(, "mtime": 0, "size": 2}}})"},
        {"not an object", R"(["version", "1"])"},
        {"not JSON", "version=1"},
        {"empty file", ""},
        {"negative sequence", R"({"version": "1", "channel": "stable", "sequence": -1})"},
        {"sequence as text", R"({"version": "1", "channel": "stable", "sequence": "7"})"},
        {"null sequence", R"({"version": "1", "channel": "stable", "sequence": null})"},
        {"channel not a string", R"({"version": "1", "channel": 1, "sequence": 7})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_text(c.text), InstallState{}) << c.what;
    }
}

// One case names a folder that does not exist; the other puts a directory where the state file
// belongs, so the file exists but cannot be read. Neither case throws.
TEST(InstallState, AbsentOrUnreadableFileLoadsAsTheEmptyState) {
    TempDir dir;
    EXPECT_EQ(load_install_state(dir / "nowhere"), InstallState{});
    fs::create_directories(install_state_file(dir.path()));
    EXPECT_EQ(load_install_state(dir.path()), InstallState{});
}

// These texts are not damage: unknown keys, even null ones, are skipped, absent keys take empty
// defaults, mtime may be negative, and a repeated path keeps its last record.
TEST(InstallState, LoadsDefaultsSignedTimesAndRepeatedPaths) {
    InstallState strings_only;
    strings_only.version = "1.4.0";
    strings_only.release_id = "r-140";
    strings_only.entry_point = "bin/game.exe";
    EXPECT_EQ(load_text(R"({"version": "1.4.0", "release_id": "r-140",
                            "entry_point": "bin/game.exe", "extra": null})"),
              strings_only);

    const InstallState negative =
        load_text(R"({"files": {"a": {"sha256": "x", "size": 3, "mtime": -1, "note": true}}})");
    ASSERT_EQ(negative.files.size(), 1u);
    EXPECT_EQ(negative.files.at("a"), (TrackedFile{"x", 3, -1}));

    const InstallState repeated = load_text(R"({"files": {
        "a": {"sha256": "first", "size": 1, "mtime": 1},
        "b": {"sha256": "other", "size": 2, "mtime": 2},
        "a": {"sha256": "second", "size": 9, "mtime": 9}}})");
    // Two paths remain: the later "a" record replaces the earlier one, and "b" between them is
    // kept.
    ASSERT_EQ(repeated.files.size(), 2u);
    EXPECT_EQ(repeated.files.at("a"), (TrackedFile{"second", 9, 9}));
}

// The launcher's own text is read in one pass; anything out of the ordinary goes to the general
// reader. Either way a text reads as through the general reader alone.
TEST(InstallState, PlainTextsTakeTheQuickPathAndReadAsTheGeneralReader) {
    // The extra path carries non-ASCII bytes, quotes and a backslash, and has a negative mtime;
    // together with channel and sequence, the written form covers escaping and the optional keys
    // on the quick path.
    InstallState recorded = two_file_state();
    recorded.files["caf\xC3\xA9/\"quoted\"\\n"] = {digest_a, 7, -5};
    recorded.channel = "stable";
    recorded.sequence = 12;
    const struct {
        const char* what;
        std::string text;
        bool plain;
    } cases[] = {
        {"the written form", install_state_text(recorded), true},
        {"no sequence, a channel that is not a string", R"({"version": "1", "channel": 1})", false},
        {"the lowest mtime",
         R"({"files": {"a": {"sha256": "x", "size": 1, "mtime": -9223372036854775808}}})", true},
        {"a minus apart from its digits",
         R"({"files": {"a": {"sha256": "x", "size": 1, "mtime": - 1}}})", false},
        {"minus zero", R"({"files": {"a": {"sha256": "x", "size": 1, "mtime": -0}}})", false},
        {"a repeated path", R"({"files": {"a": {"sha256": "x", "size": 1, "mtime": 1},
                                          "a": {"sha256": "y", "size": 2, "mtime": 2}}})",
         true},
        {"a repeated key", R"({"version": "1", "version": "2"})", false},
        {"an unknown object", R"({"version": "1", "extra": {"a": 1}})", false},
    };
    // The first check is whether the quick reader takes the text at all. The second is that
    // loading from disk equals the general reader's result, with a refusal counted as the empty
    // state, whichever path load_install_state takes.
    for (const auto& c : cases) {
        EXPECT_EQ(read_plain_install_state(c.text).has_value(), c.plain) << c.what;
        EXPECT_EQ(load_text(c.text), read_install_state_document(c.text).value_or(InstallState{}))
            << c.what;
    }
    // For its own written form, the quick reader must also give back exactly the state that was
    // written.
    EXPECT_EQ(read_plain_install_state(install_state_text(recorded)), recorded);
}

TEST(InstallState, WrittenBytes) {
    EXPECT_EQ(install_state_text(InstallState{}), R"({
  "version": "",
  "release_id": "",
  "entry_point": "",
  "files": {}
})");
    EXPECT_EQ(install_state_text(two_file_state()), two_file_text);
    // The release's channel and sequence follow the keys older launchers know.
    InstallState ordered;
    ordered.version = "2.0";
    ordered.channel = "ptr";
    // The largest uint64 value, so the writer must print sequence as an unsigned integer at full
    // width.
    ordered.sequence = 18446744073709551615u;
    EXPECT_EQ(install_state_text(ordered), R"({
  "version": "2.0",
  "release_id": "",
  "entry_point": "",
  "files": {},
  "channel": "ptr",
  "sequence": 18446744073709551615
})");
}

TEST(InstallState, ReleaseSequenceRoundTripsAndOlderFilesLoadWithoutIt) {
    TempDir dir;
    InstallState state = two_file_state();
    state.channel = "stable";
    state.sequence = 7;
    save_install_state(dir.path(), state);
    EXPECT_EQ(load_install_state(dir.path()), state);

    // A file written before the key existed loads as it always did, with no sequence.
    const InstallState older = load_text(two_file_text);
    EXPECT_EQ(older, two_file_state());
    EXPECT_FALSE(older.sequence);
    // An older launcher's reader ignores what it does not know: the new text still carries the
    // keys it reads, unchanged.
    const auto document = nlohmann::json::parse(install_state_text(state));
    EXPECT_EQ(document["version"], "1.4.0");
    EXPECT_EQ(document["files"].size(), 2u);
    EXPECT_EQ(document["sequence"], 7);
}

// The text is written directly, without a JSON value; it must be exactly what the JSON library
// writes for the same document, escapes and extreme numbers included.
TEST(InstallState, WrittenTextIsTheJsonLibrarysIndentedDump) {
    // Bytes 1 through 31, every ASCII control character except NUL; NUL is tested separately in
    // entry_point.
    std::string every_control_character;
    for (char c = 1; c < 0x20; ++c) {
        every_control_character += c;
    }
    // Fields are version, release_id, entry_point, files, channel and sequence. The third case
    // gives a channel together with a sequence. std::string("a\0b", 3) keeps the embedded NUL,
    // which a plain literal would cut off. The last case also pushes size and mtime to the limits
    // of uint64 and int64.
    const std::vector<InstallState> cases = {
        {"", "", "", {{"", {"", 0, 0}}}, "", std::nullopt},
        {"q\"uote", "back\\slash", "tab\there\nline", {}, "", std::nullopt},
        {"ordered", "", "", {}, "p\"tr\n", 42},
        {"\x7f del",
         "ünïcødé ✓ 𝄞",
         std::string("a\0b", 3),
         {{"dir/\x1f\b\f\r",
           {"x", std::numeric_limits<std::uint64_t>::max(),
            std::numeric_limits<std::int64_t>::min()}},
          {every_control_character, {"\"\\", 1, std::numeric_limits<std::int64_t>::max()}},
          {"ünïcødé/ファイル", {digest_a, 42, -1}}},
         "",
         std::nullopt},
    };
    for (const auto& state : cases) {
        // ordered_json keeps insertion order, so the expected text has the writer's fixed key
        // order, and files follow state.files' iteration order.
        nlohmann::ordered_json files = nlohmann::ordered_json::object();
        for (const auto& [path, file] : state.files) {
            files[path] = {{"sha256", file.sha256}, {"size", file.size}, {"mtime", file.mtime}};
        }
        nlohmann::ordered_json document = {{"version", state.version},
                                           {"release_id", state.release_id},
                                           {"entry_point", state.entry_point},
                                           {"files", files}};
        // As in the writer, channel and sequence appear together, and only when sequence holds a
        // value.
        if (state.sequence) {
            document["channel"] = state.channel;
            document["sequence"] = *state.sequence;
        }
        EXPECT_EQ(install_state_text(state), document.dump(2)) << state.version;
    }
}

// Each of four byte strings the test treats as invalid UTF-8 goes once into a path and once into
// the version. Saving must throw a Serialization error that mentions UTF-8, and no state file may
// appear.
TEST(InstallState, TextThatIsNotUtf8IsASerializationError) {
    for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "ok\xe2\x82"}) {
        InstallState in_path = two_file_state();
        in_path.files[bad] = {digest_a, 1, 1};
        InstallState in_version = two_file_state();
        in_version.version = bad;
        for (const auto& state : {in_path, in_version}) {
            TempDir dir;
            try {
                save_install_state(dir.path(), state);
                // ADD_FAILURE does not return, unlike FAIL, so the loop carries on and the file
                // check below still runs for this case.
                ADD_FAILURE() << "saved";
            } catch (const LauncherError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Serialization);
                EXPECT_NE(e.display().find("UTF-8"), std::string::npos) << e.display();
            }
            EXPECT_FALSE(fs::exists(install_state_file(dir.path())));
        }
    }
}

// Saving creates the missing folders, writes exactly two_file_text and removes its temporary.
TEST(InstallState, SaveCreatesTheDirectoryAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path install = dir / "deep/er/game";
    save_install_state(install, two_file_state());
    EXPECT_EQ(read_file(install_state_file(install)), two_file_text);
    EXPECT_FALSE(fs::exists(install / ".brimvale-install.json.tmp"));
    EXPECT_EQ(load_install_state(install), two_file_state());

    // A second save replaces the first whole.
    save_install_state(install, InstallState{});
    EXPECT_EQ(load_install_state(install), InstallState{});
    // One entry only, the state file; neither a temporary nor an earlier copy is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 1);
}

// The error must be Io and start with the state file's path. The temporary keeps the full new
// text, and the directory in the way keeps its contents.
TEST(InstallState, FailedRenameKeepsTheTemporaryAndTheOldState) {
    TempDir dir;
    // A non-empty directory in the state file's place: the rename onto it fails.
    const fs::path install = dir / "game";
    write_file(install_state_file(install) / "keep", "old");
    try {
        save_install_state(install, two_file_state());
        FAIL() << "saved";
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(
            e.display().rfind("io error at " + install_state_file(install).string() + ": ", 0), 0u)
            << e.display();
    }
    EXPECT_EQ(read_file(install / ".brimvale-install.json.tmp"), two_file_text);
    EXPECT_EQ(read_file(install_state_file(install) / "keep"), "old");
}

// Creating the install folder fails first here, so the message names that folder; in the second
// case writing fails, so it names the temporary.
TEST(InstallState, SaveFailuresNameTheirPath) {
    TempDir dir;
    // A file where the install directory should be.
    write_file(dir / "blocked", "x");
    try {
        save_install_state(dir / "blocked" / "game", InstallState{});
        FAIL() << "saved";
    } catch (const LauncherError& e) {
        EXPECT_EQ(e.display().rfind("io error at " + (dir / "blocked" / "game").string() + ": ", 0),
                  0u)
            << e.display();
    }
    // A directory where the temporary should be written.
    fs::create_directories(dir / "game/.brimvale-install.json.tmp");
    try {
        save_install_state(dir / "game", InstallState{});
        FAIL() << "saved";
    } catch (const LauncherError& e) {
        EXPECT_EQ(
            e.display().rfind(
                "io error at " + (dir / "game" / ".brimvale-install.json.tmp").string() + ": ", 0),
            0u)
            << e.display();
    }
}

// Whole seconds since the Unix epoch are kept and any fraction is dropped; any time before the
// epoch reads as 0.
TEST(InstallState, MtimeSecondsTruncatesAndClampsAtTheEpoch) {
    using std::chrono::file_clock;
    using std::chrono::sys_time;
    using namespace std::chrono_literals;
    // Times are built as offsets from the system epoch and converted, so the cases do not depend
    // on file_clock's own epoch.
    const auto at = [](std::chrono::nanoseconds since_epoch) {
        return file_clock::from_sys(sys_time<std::chrono::nanoseconds>(since_epoch));
    };
    EXPECT_EQ(mtime_seconds(at(0ns)), 0);
    // 1700000000 s plus 999999999 ns gives 1700000000: the fraction is truncated, not rounded up.
    EXPECT_EQ(mtime_seconds(at(1700000000s + 999999999ns)), 1700000000);
    // One nanosecond before the epoch clamps to 0, not -1.
    EXPECT_EQ(mtime_seconds(at(-1ns)), 0);
    EXPECT_EQ(mtime_seconds(at(-86400s)), 0);

    TempDir dir;
    write_file(dir / "f", "x");
    fs::last_write_time(dir / "f", at(1234567890s + 500ms));
    EXPECT_EQ(mtime_seconds(fs::last_write_time(dir / "f")), 1234567890);
}

} // namespace
} // namespace brimvale
