/*
 * Tests the release manifest. parse_manifest reads every field, gives optional keys their
 * defaults, and refuses documents outside the rules with exact messages. to_json writes keys in
 * declaration order, and its output reads back to an equal Manifest. read_plain_manifest must take
 * the publisher's usual form and leave every other text to the general reader, with the same
 * result either way. Compressed file forms, RFC 3339 times and download_addresses are covered too;
 * download_addresses lists a file's URL followed by its tree path under each mirror and the
 * origin.
 */
#include <gtest/gtest.h>

#include "core/model/json_read.hpp"
#include "core/model/manifest.hpp"
#include "core/model/plain_manifest.hpp"

namespace brimvale {
namespace {

// Two well-formed digests (64 lowercase hex characters), used where the test wants values that
// pass the digest shape check.
constexpr std::string_view digest_a =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view digest_b =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Every key of every record, plus keys the launcher does not know.
const std::string full_manifest = R"({
  "schema": 1, "product": "brimvale", "channel": "ptr", "version": "2.0.0-beta",
  "release_id": "r200", "released_at": "2024-06-01T00:00:00Z", "entry_point": "bin/Brimvale.exe",
  "min_launcher": "1.0.0", "notes": "Caf\u00e9 fixes", "notes_url": "https://brimvale.example/n",
  "total_size": 18446744073709551615, "signed_by": "build-farm",
  "files": [
    {"path": "bin/Brimvale.exe", "size": 3, "sha256": ")" +
                                  std::string(digest_a) + R"(",
     "url": "https://cdn.example/a", "exec": true, "mode": 493},
    {"path": "data/pak0.pak", "size": 0, "sha256": ")" +
                                  std::string(digest_b) + R"(",
     "url": "http://cdn.example/b"}
  ],
  "patches": {
    "bin/Brimvale.exe": [
      {"path": "bin/Brimvale.exe", "from_sha256": ")" +
                                  std::string(digest_b) + R"(",
       "to_sha256": ")" + std::string(digest_a) +
                                  R"(", "size": 2, "sha256": "cc",
       "url": "https://cdn.example/p1", "algorithm": "zstd-patch-from", "extra": null}
    ],
    "1.9.0": [],
    "1.8.0": [
      {"path": "data/pak0.pak", "from_sha256": "aa", "to_sha256": "bb", "size": 7,
       "sha256": "dd", "url": "https://cdn.example/p2"}
    ]
  }
})";

TEST(Manifest, ReadsEveryField) {
    const Manifest m = parse_manifest(full_manifest);
    EXPECT_EQ(m.schema, 1);
    EXPECT_EQ(m.product, "brimvale");
    EXPECT_EQ(m.channel, "ptr");
    EXPECT_EQ(m.version, "2.0.0-beta");
    EXPECT_EQ(m.release_id, "r200");
    EXPECT_EQ(m.released_at, "2024-06-01T00:00:00Z");
    EXPECT_EQ(m.entry_point, "bin/Brimvale.exe");
    EXPECT_EQ(m.min_launcher, "1.0.0");
    EXPECT_EQ(m.notes, "Caf\xC3\xA9 fixes");
    EXPECT_EQ(m.notes_url, "https://brimvale.example/n");
    EXPECT_EQ(m.total_size, UINT64_MAX);
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[0], (ManifestFile{"bin/Brimvale.exe", 3, std::string(digest_a),
                                        "https://cdn.example/a", true}));
    EXPECT_EQ(m.files[1], (ManifestFile{"data/pak0.pak", 0, std::string(digest_b),
                                        "http://cdn.example/b", false}));
    ASSERT_EQ(m.patches.size(), 3u);
    EXPECT_TRUE(m.patches.at("1.9.0").empty());
    ASSERT_EQ(m.patches.at("bin/Brimvale.exe").size(), 1u);
    EXPECT_EQ(m.patches.at("bin/Brimvale.exe")[0],
              (ManifestPatch{"bin/Brimvale.exe", std::string(digest_b), std::string(digest_a), 2,
                             "cc", "https://cdn.example/p1", "zstd-patch-from"}));
    EXPECT_EQ(m.patches.at("1.8.0")[0].algorithm, "");
}

// Only the six string keys and schema are required here; schema may be negative, and every other
// key takes its empty or zero default.
TEST(Manifest, AbsentOptionalKeysTakeTheirDefaults) {
    const Manifest m =
        parse_manifest(R"({"schema":-5,"product":"p","channel":"c","version":"v","release_id":"r",)"
                       R"("released_at":"t"})");
    EXPECT_EQ(m.schema, -5);
    EXPECT_EQ(m.entry_point, "");
    EXPECT_EQ(m.min_launcher, "");
    EXPECT_EQ(m.notes, "");
    EXPECT_EQ(m.notes_url, "");
    EXPECT_EQ(m.total_size, 0u);
    EXPECT_TRUE(m.files.empty());
    EXPECT_TRUE(m.patches.empty());
}

// schema holds the full int64 range, both ends inclusive.
TEST(Manifest, SchemaTakesTheWholeSigned64BitRange) {
    const std::string rest =
        R"(,"product":"p","channel":"c","version":"v","release_id":"r","released_at":"t"})";
    EXPECT_EQ(parse_manifest(R"({"schema":9223372036854775807)" + rest).schema, INT64_MAX);
    EXPECT_EQ(parse_manifest(R"({"schema":-9223372036854775808)" + rest).schema, INT64_MIN);
}

// One refusal case: the first occurrence of from in the valid base document is replaced by to;
// when detail is non-empty, the error message must equal it exactly.
struct BadManifest {
    std::string name;
    std::string from; // a text of the valid document
    std::string to;   // what replaces it
    std::string detail;
};

// base has three files of sizes 1, 2 and 3 and one patch of size 4, so its sizes add up to 10;
// several cases push that sum past 2^64−1.
TEST(Manifest, RefusesDocumentsOutsideTheRules) {
    const std::string base =
        R"({"schema":1,"product":"p","channel":"c","version":"v","release_id":"r",)"
        R"("released_at":"t","notes":"n","files":[)"
        R"({"path":"a","size":1,"sha256":"x","url":"u"},)"
        R"({"path":"b","size":2,"sha256":"x","url":"u"},)"
        R"({"path":"c","size":3,"sha256":"x","url":"u","exec":false}],)"
        R"("patches":{"L":[{"path":"a","from_sha256":"f","to_sha256":"t","size":4,)"
        R"("sha256":"s","url":"u"}]}})";
    ASSERT_NO_THROW(parse_manifest(base));

    // Replacements that drop a key keep the text valid JSON; "null files" moves the array under
    // "x" for this reason. Size sums: files a and b at 2^63 each give 2^64; the patch at
    // 18446744073709551610 (2^64−6) plus 1+2+3 also gives 2^64; both are refused. "size":3 first
    // appears in the third file, hence files[2]. A long patch label is quoted as 80 characters
    // plus an ellipsis.
    const BadManifest cases[] = {
        {"missing version", R"("version":"v",)", "", "missing field `version`"},
        {"missing released_at", R"("released_at":"t",)", "", "missing field `released_at`"},
        {"null notes", R"("notes":"n")", R"("notes":null)",
         "invalid type for field `notes`: expected a value, got null"},
        {"null files", R"("files":[)", R"("files":null,"x":[)",
         "invalid type for field `files`: expected a value, got null"},
        {"size with a fraction", R"("size":3)", R"("size":3.0)",
         "invalid type for field `files[2].size`: expected a non-negative integer, got a number "
         "with a fraction or exponent"},
        {"size with an exponent", R"("size":3)", R"("size":3e0)",
         "invalid type for field `files[2].size`: expected a non-negative integer, got a number "
         "with a fraction or exponent"},
        {"negative size", R"("size":1)", R"("size":-1)",
         "invalid type for field `files[0].size`: expected a non-negative integer, got a negative "
         "integer"},
        {"size above u64", R"("size":2)", R"("size":18446744073709551616)",
         "invalid value for field `files[1].size`: number out of range for an unsigned 64-bit "
         "field"},
        {"sizes adding up past u64", R"("size":1,"sha256":"x","url":"u"},{"path":"b","size":2,)",
         R"("size":9223372036854775808,"sha256":"x","url":"u"},)"
         R"({"path":"b","size":9223372036854775808,)",
         "manifest sizes add up to more than 2^64 \u2212 1 bytes"},
        {"file and patch sizes adding up past u64", R"("size":4,)",
         R"("size":18446744073709551610,)",
         "manifest sizes add up to more than 2^64 \u2212 1 bytes"},
        {"sequence negative", R"("notes":"n")", R"("notes":"n","sequence":-1)",
         "invalid type for field `sequence`: expected a non-negative integer, got a negative "
         "integer"},
        {"kind not a string", R"("notes":"n")", R"("notes":"n","kind":1)",
         "invalid type for field `kind`: expected a string, got a non-negative integer"},
        {"expires not a date", R"("notes":"n")", R"("notes":"n","expires":"next Tuesday")",
         "invalid value for field `expires`: next Tuesday is not an RFC 3339 date and time"},
        {"expires without a zone", R"("notes":"n")",
         R"("notes":"n","expires":"2030-01-01T00:00:00")", ""},
        {"expires on a day that does not exist", R"("notes":"n")",
         R"("notes":"n","expires":"2030-02-30T00:00:00Z")", ""},
        {"mirrors not a list", R"("notes":"n")", R"("notes":"n","mirrors":"https://m.example")",
         "invalid type for field `mirrors`: expected an array of strings, got a string"},
        {"mirrors holding a number", R"("notes":"n")", R"("notes":"n","mirrors":[1])", ""},
        {"mirror of another scheme", R"("notes":"n")",
         R"("notes":"n","mirrors":["https://m.example","ftp://m.example"])",
         "invalid value for field `mirrors[1]`: ftp://m.example is not an http or https base "
         "URL"},
        {"mirror without a host", R"("notes":"n")", R"("notes":"n","mirrors":["https:///x"])", ""},
        {"mirror with a query", R"("notes":"n")", R"("notes":"n","mirrors":["https://m/x?a"])", ""},
        {"mirror with a space", R"("notes":"n")", R"("notes":"n","mirrors":["https://m/a b"])", ""},
        {"relative mirror", R"("notes":"n")", R"("notes":"n","mirrors":["/mirror"])", ""},
        {"schema as a string", R"("schema":1)", R"("schema":"1")",
         "invalid type for field `schema`: expected an integer, got a string"},
        {"schema above i64", R"("schema":1)", R"("schema":9223372036854775808)",
         "invalid value for field `schema`: 9223372036854775808 is out of range for a signed "
         "64-bit integer"},
        {"schema below i64", R"("schema":1)", R"("schema":-9223372036854775809)",
         "invalid value for field `schema`: number out of range for a signed 64-bit field"},
        {"long patch label", R"("L":[)", R"("L":[],")" + std::string(500, 'L') + R"(":7,"M":[)",
         "invalid type for field `patches." + std::string(80, 'L') +
             "\u2026`: expected an array, got a non-negative integer"},
        {"duplicate key", R"("product":"p",)", R"("product":"p","product":"q",)",
         "duplicate field `product`"},
        {"duplicate key in a file", R"("exec":false)", R"("exec":false,"exec":true)",
         "duplicate field `exec`"},
        {"exec as a string", R"("exec":false)", R"("exec":"false")",
         "invalid type for field `files[2].exec`: expected a boolean, got a string"},
        {"file not an object", R"({"path":"b","size":2,"sha256":"x","url":"u"})", "7",
         "`files[1]` must be an object, got a non-negative integer"},
        {"files not an array", R"("files":[)", R"("files":{},"x":[)",
         "invalid type for field `files`: expected an array, got an object"},
        {"patches not an object", R"("patches":{"L":)", R"("patches":[],"x":{"L":)",
         "invalid type for field `patches`: expected an object, got an array"},
        {"patch list not an array", R"("L":[)", R"("L":{},"M":[)",
         "invalid type for field `patches.L`: expected an array, got an object"},
        {"patch without from_sha256", R"("from_sha256":"f",)", "",
         "missing field `patches.L[0].from_sha256`"},
        {"root not an object", base, "[1]", "the document must be an object, got an array"},
        {"text after the document", base, base + " {}", ""},
        {"byte-order mark", base, "\xEF\xBB\xBF" + base,
         "a byte-order mark is not allowed before the JSON value"},
        {"invalid UTF-8", R"("product":"p")", "\"product\":\"\xC3\x28\"", ""},
        {"empty document", base, "", ""},
    };
    // Each case edits a fresh copy of base. The ASSERT on find catches a from text that no longer
    // appears in base. Cases with an empty detail only check that the document is refused.
    for (const auto& c : cases) {
        std::string doc = base;
        const auto at = doc.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.name;
        doc.replace(at, c.from.size(), c.to);
        try {
            parse_manifest(doc);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const json_read::Error& e) {
            if (!c.detail.empty()) {
                EXPECT_EQ(std::string(e.what()), c.detail) << c.name;
            }
        }
    }
}

// The written form omits unknown keys such as mode, and writes an absent algorithm as an empty
// string. With no kind, sequence, expires or mirrors, exactly these 13 keys appear.
TEST(Manifest, WritesKeysInDeclarationOrder) {
    const Manifest m = parse_manifest(full_manifest);
    EXPECT_EQ(to_json(m.files[0]).dump(), R"({"path":"bin/Brimvale.exe","size":3,"sha256":")" +
                                              std::string(digest_a) +
                                              R"(","url":"https://cdn.example/a","exec":true})");
    EXPECT_EQ(to_json(m.patches.at("1.8.0")[0]).dump(),
              R"({"path":"data/pak0.pak","from_sha256":"aa","to_sha256":"bb","size":7,)"
              R"("sha256":"dd","url":"https://cdn.example/p2","algorithm":""})");
    std::vector<std::string> keys;
    const nlohmann::ordered_json written = to_json(m);
    for (const auto& item : written.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"schema", "product", "channel", "version", "release_id",
                                        "released_at", "entry_point", "min_launcher", "notes",
                                        "notes_url", "total_size", "files", "patches"}));
}

// The default Manifest also round-trips, so every default value writes in a form that reads back
// the same.
TEST(Manifest, WrittenFormReadsBackUnchanged) {
    const Manifest m = parse_manifest(full_manifest);
    EXPECT_EQ(parse_manifest(to_json(m).dump()), m);
    EXPECT_EQ(parse_manifest(to_json(Manifest{}).dump()), Manifest{});
}

// What the publisher writes is read in one pass; anything out of the ordinary goes to the general
// reader. Either way a text reads the same as through the general reader alone.
TEST(Manifest, PlainTextsTakeTheQuickPathAndReadAsTheGeneralReader) {
    // rich sets every optional field, escapes in notes and a compressed form, so its written form
    // covers everything the quick reader has to handle.
    Manifest rich = parse_manifest(full_manifest);
    rich.notes = "Fixes:\n\t\"quotes\" and \\ back\\slash / Caf\xC3\xA9";
    rich.kind = "client";
    rich.sequence = 7;
    rich.expires = "2030-01-01T00:00:00Z";
    rich.mirrors = std::vector<std::string>{"https://eu.example/b"};
    rich.files[1].compressed = CompressedForm{"zstd", 1, std::string(digest_a), "https://c/z"};
    const std::string written = to_json(rich).dump();
    // The required keys with the closing brace left off; each case appends to it.
    const std::string head = R"({"schema":1,"product":"p","channel":"c","version":"v",)"
                             R"("release_id":"r","released_at":"t")";
    struct Case {
        std::string name;
        std::string text;
        bool plain;
    };
    const Case cases[] = {
        {"the written form", written, true},
        {"the written form, indented", to_json(rich).dump(2), true},
        {"unknown scalar members", head + R"(,"a":"x","b":-12,"c":true,"d":null,"e":0})", true},
        {"escaped slash in a key", head + R"(,"note\/s":"x"})", true},
        {"a \\u escape", head + R"(,"notes":"Caf\u00e9"})", false},
        {"an unknown object", head + R"(,"signing":{"by":"farm"}})", false},
        {"an unknown array", head + R"(,"extra":[1,2]})", false},
        {"an unknown fraction", head + R"(,"ratio":0.5})", false},
        {"an unknown number too large for a double", head + R"(,"big":1e999})", false},
        {"an unknown long integer", head + R"(,"big":)" + std::string(400, '9') + "}", false},
        {"a known key twice", head + R"(,"notes":"a","notes":"b"})", false},
        {"an unknown key twice", head + R"(,"x":1,"x":2})", false},
        {"a patch label twice", head + R"(,"patches":{"L":[],"L":[]}})", false},
        {"a leading zero", head + R"(,"total_size":01})", false},
        {"a negative schema", R"({"schema":-1)" + head.substr(11) + "}", false},
        {"a missing field", R"({"schema":1})", false},
        {"a control character", head + ",\"notes\":\"a\x01\"}", false},
        {"invalid UTF-8", head + ",\"notes\":\"\xED\xA0\x80\"}", false},
        {"text after the value", head + "} x", false},
        {"an unclosed object", head, false},
    };
    // Both paths must give the same manifest or the same refusal message. Comparing the written
    // JSON, with a refusal turned into text, shows any field or message where they differ.
    for (const auto& c : cases) {
        EXPECT_EQ(read_plain_manifest(c.text).has_value(), c.plain) << c.name;
        std::string quick_result;
        std::string general_result;
        try {
            quick_result = to_json(parse_manifest(c.text)).dump();
        } catch (const json_read::Error& e) {
            quick_result = std::string("refused: ") + e.what();
        }
        try {
            general_result = to_json(read_manifest_document(c.text)).dump();
        } catch (const json_read::Error& e) {
            general_result = std::string("refused: ") + e.what();
        }
        EXPECT_EQ(quick_result, general_result) << c.name;
    }
    EXPECT_EQ(read_plain_manifest(written), rich);
}

// kind, sequence, expires and mirrors are neither read nor written when absent; when present, they
// round-trip and come last, after patches.
TEST(Manifest, OrderKeysAreReadAndWrittenOnlyWhenPresent) {
    const Manifest plain = parse_manifest(full_manifest);
    EXPECT_FALSE(plain.kind || plain.sequence || plain.expires || plain.mirrors);
    EXPECT_FALSE(to_json(plain).contains("kind") || to_json(plain).contains("sequence") ||
                 to_json(plain).contains("expires") || to_json(plain).contains("mirrors"));

    std::string doc = full_manifest;
    // Inserted just before the document's final brace, so the new keys follow patches.
    doc.insert(doc.rfind('}'), R"(, "kind": "client", "sequence": 18446744073709551615,)"
                               R"( "expires": "2030-01-01T10:00:00.5+02:00",)"
                               R"( "mirrors": ["https://eu.example/brimvale", "HTTP://10.0.0.7"])");
    const Manifest ordered = parse_manifest(doc);
    EXPECT_EQ(ordered.kind, "client");
    EXPECT_EQ(ordered.sequence, 18446744073709551615u);
    EXPECT_EQ(ordered.expires, "2030-01-01T10:00:00.5+02:00");
    EXPECT_EQ(ordered.mirrors,
              (std::vector<std::string>{"https://eu.example/brimvale", "HTTP://10.0.0.7"}));
    EXPECT_EQ(parse_manifest(to_json(ordered).dump()), ordered);
    std::vector<std::string> keys;
    const nlohmann::ordered_json written = to_json(ordered);
    for (const auto& item : written.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
              (std::vector<std::string>{"kind", "sequence", "expires", "mirrors"}));
}

TEST(Manifest, CompressedFormIsReadCheckedAndWrittenOnlyWhenPresent) {
    const std::string zst(64, 'c');
    const std::string record = R"({"algorithm":"zstd","size":1,"sha256":")" + zst +
                               R"(","url":"https://cdn.example/files/a.zst"})";
    std::string doc = full_manifest;
    // Placed inside the first file's record, right before its "exec" key.
    doc.insert(doc.find(R"("exec": true)"), R"("compressed": )" + record + ", ");
    const Manifest m = parse_manifest(doc);
    const CompressedForm expected{"zstd", 1, zst, "https://cdn.example/files/a.zst"};
    EXPECT_EQ(m.files[0].compressed, expected);
    EXPECT_FALSE(m.files[1].compressed);
    // After the file's own keys, in declaration order; a file without one writes none, so a
    // manifest without any keeps its bytes.
    EXPECT_EQ(to_json(m.files[0]).dump(), R"({"path":"bin/Brimvale.exe","size":3,"sha256":")" +
                                              std::string(digest_a) +
                                              R"(","url":"https://cdn.example/a","exec":true,)"
                                              R"("compressed":)" +
                                              record + "}");
    EXPECT_FALSE(to_json(m.files[1]).contains("compressed"));
    EXPECT_EQ(parse_manifest(to_json(m).dump()), m);
    // A manifest with no compressed forms writes the same bytes after a read-and-write cycle.
    EXPECT_EQ(to_json(parse_manifest(full_manifest)).dump(),
              to_json(parse_manifest(to_json(parse_manifest(full_manifest)).dump())).dump());

    // Any format name reads; only zstd is usable, and only it changes what a download costs.
    ManifestFile file = m.files[0];
    // A zstd form gives a pointer into the file's own record, and a whole download then costs the
    // compressed size 1 rather than the file's 3. Any other name gives nullptr, and the cost goes
    // back to 3.
    EXPECT_EQ(usable_compressed(file), &*file.compressed);
    EXPECT_EQ(whole_download_size(file), 1u);
    file.compressed->algorithm = "brotli";
    EXPECT_EQ(usable_compressed(file), nullptr);
    EXPECT_EQ(whole_download_size(file), 3u);
    file.compressed.reset();
    EXPECT_EQ(usable_compressed(file), nullptr);

    // Each edit makes one rule fail: the record must be an object, its size counts toward the
    // 2^64−1 total, its digest must be 64 lowercase hex characters, and its URL must be absolute
    // http or https with a host and no space.
    const struct {
        const char* name;
        std::string from;
        std::string to;
        std::string detail;
    } cases[] = {
        {"null record", record, "null",
         "invalid type for field `files[0].compressed`: expected a value, got null"},
        {"record not an object", record, "[]",
         "`files[0].compressed` must be an object, got an array"},
        {"missing size", R"("size":1,)", "", "missing field `files[0].compressed.size`"},
        {"negative size", R"("size":1)", R"("size":-1)",
         "invalid type for field `files[0].compressed.size`: expected a non-negative integer, got "
         "a negative integer"},
        {"size past the total", R"("size":1)", R"("size":18446744073709551615)",
         "manifest sizes add up to more than 2^64 \u2212 1 bytes"},
        {"algorithm not a string", R"("zstd")", "3",
         "invalid type for field `files[0].compressed.algorithm`: expected a string, got a "
         "non-negative integer"},
        {"digest in upper case", zst, std::string(64, 'C'),
         "invalid value for field `files[0].compressed.sha256`: " + std::string(64, 'C') +
             " is not 64 lowercase hexadecimal characters"},
        {"digest with a path in it", zst, "../../" + std::string(58, 'c'), ""},
        {"short digest", zst, "cc", ""},
        {"url of another scheme", "https://cdn.example/files/a.zst", "file:///etc/passwd",
         "invalid value for field `files[0].compressed.url`: file:///etc/passwd is not an "
         "absolute http or https URL"},
        {"relative url", "https://cdn.example/files/a.zst", "files/a.zst", ""},
        {"url without a host", "https://cdn.example/files/a.zst", "https:///a.zst", ""},
        {"url with a space", "https://cdn.example/files/a.zst", "https://cdn.example/a b", ""},
        {"duplicate key", R"("size":1)", R"("size":1,"size":1)", "duplicate field `size`"},
    };
    for (const auto& c : cases) {
        std::string bad = doc;
        // The search starts at "compressed", so each edit lands in the inserted record and not in
        // an earlier text that happens to match.
        const auto at = bad.find(c.from, bad.find(R"("compressed")"));
        ASSERT_NE(at, std::string::npos) << c.name;
        bad.replace(at, c.from.size(), c.to);
        try {
            parse_manifest(bad);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const json_read::Error& e) {
            if (!c.detail.empty()) {
                EXPECT_EQ(std::string(e.what()), c.detail) << c.name;
            }
        }
    }
    // Any format name reads, and upper-case schemes are URLs all the same.
    std::string other = doc;
    other.replace(other.find(R"("zstd")"), 6, R"("lz4-frame")");
    other.replace(other.find("https://cdn.example/files/a.zst"), 5, "HTTP");
    const ManifestFile read = parse_manifest(other).files[0];
    EXPECT_EQ(read.compressed->algorithm, "lz4-frame");
    EXPECT_EQ(read.compressed->url, "HTTP://cdn.example/files/a.zst");
}

// Offsets are subtracted to reach UTC: 02:30:00.999+02:30 is midnight, with the fraction dropped,
// and 23:00 at −01:00 on the previous day is also midnight. A lowercase t is accepted. Refused: no
// zone, no seconds, an empty fraction, an offset without a colon, hour 24, month 13 and trailing
// text.
TEST(Manifest, Rfc3339Times) {
    using namespace std::chrono;
    const auto at = [](std::string_view text) { return parse_rfc3339(text); };
    const sys_seconds new_year = sys_days(2030y / January / 1);
    EXPECT_EQ(at("2030-01-01T00:00:00Z"), new_year);
    EXPECT_EQ(at("2030-01-01t02:30:00.999+02:30"), new_year);
    EXPECT_EQ(at("2029-12-31T23:00:00-01:00"), new_year);
    for (const char* bad : {"", "2030-01-01", "2030-01-01T00:00:00", "2030-13-01T00:00:00Z",
                            "2030-01-01T24:00:00Z", "2030-01-01T00:00:00Z ", "2030-01-01T00:00Z",
                            "2030-01-01T00:00:00.Z", "2030-01-01T00:00:00+0200"}) {
        EXPECT_FALSE(at(bad)) << bad;
    }
    // Formatting always gives the UTC form with a Z suffix and no fraction.
    EXPECT_EQ(format_rfc3339_utc(new_year + hours(13) + minutes(5) + seconds(9)),
              "2030-01-01T13:05:09Z");
    // Far beyond what a clock of nanoseconds can hold.
    EXPECT_EQ(at("9999-12-31T23:59:59Z"), sys_days(9999y / December / 31) + seconds(86399));
}

// Where a file or patch is fetched from, in order: its own URL and every copy of the tree.
TEST(Manifest, DownloadAddresses) {
    // A URL whose tree path is files/ followed by the digest; the /brimvale prefix before it
    // counts as the URL's base, not as part of the tree path.
    const std::string file = "https://cdn.example/brimvale/files/" + std::string(64, 'a');
    const std::string patch =
        "https://cdn.example/patches/" + std::string(64, 'a') + "-" + std::string(64, 'b');
    Manifest mirrored;
    // One mirror ends in a slash, and its tail must still be joined with a single slash.
    mirrored.mirrors = {"https://eu.example/tree/", "http://10.0.0.7"};
    const Manifest plain;
    const std::string tail = "/files/" + std::string(64, 'a');
    struct Case {
        const char* name;
        std::string url;
        // Held by reference; mirrored and plain outlive the cases array.
        const Manifest& manifest;
        std::string origin;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"mirrors, then the origin",
         file,
         mirrored,
         "https://api.example",
         {file, "https://eu.example/tree" + tail, "http://10.0.0.7" + tail,
          "https://api.example" + tail}},
        {"a player pointed at a mirror is served by it first",
         file,
         mirrored,
         "http://10.0.0.7/",
         {"http://10.0.0.7" + tail, file, "https://eu.example/tree" + tail}},
        {"the origin that served the manifest and the files once",
         file,
         plain,
         "https://cdn.example/brimvale",
         {file}},
        {"a patch keeps its own path",
         patch,
         mirrored,
         "https://cdn.example",
         {patch, "https://eu.example/tree" + patch.substr(19),
          "http://10.0.0.7" + patch.substr(19)}},
        {"a URL of no tree has no other address",
         "https://cdn.example/blob/x",
         mirrored,
         "https://api.example",
         {"https://cdn.example/blob/x"}},
        {"nor one with a query",
         file + "?sig=1",
         mirrored,
         "https://api.example",
         {file + "?sig=1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_addresses(c.url, c.manifest, c.origin), c.expected) << c.name;
    }
    EXPECT_EQ(tree_path_of(file), "files/" + std::string(64, 'a'));
    // The segment must be exactly "files" and must be followed by a name; profiles/x and an empty
    // name both give nullopt.
    EXPECT_EQ(tree_path_of("https://cdn.example/profiles/x"), std::nullopt);
    EXPECT_EQ(tree_path_of("https://cdn.example/files/"), std::nullopt);
}

} // namespace
} // namespace brimvale
