/*
 * Tests json_read's strict parse, which builds the same document as Json::parse but refuses a
 * byte-order mark, repeated keys and trailing text, and keeps its refusal messages short. It also
 * tests ObjectReader, which reads typed fields from a parsed object and names a failing field by
 * the path it was given plus the key, as in files[2].size.
 */
#include <gtest/gtest.h>

#include "core/model/json_read.hpp"

namespace brimvale {
namespace {

using json_read::Error;
using json_read::ObjectReader;

// Returns the refusal message, or an empty string when the text parses; only json_read::Error is
// caught, so any other exception fails the test.
std::string refusal(std::string_view text) {
    try {
        json_read::parse(text);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(JsonRead, BuildsTheSameDocumentAsThePlainParser) {
    const std::string_view docs[] = {
        R"({"a":[1,-2,3.5,"x\u00e9",true,null,{"b":{}},[]],"c":18446744073709551615})",
        R"([[[{"k":[{"k":[]}]}]]])",
        " \t\r\n\"text\" ",
        "-9223372036854775808",
    };
    for (const auto doc : docs) {
        EXPECT_EQ(json_read::parse(doc), json_read::Json::parse(doc)) << doc;
    }
}

TEST(JsonRead, ParseRefusals) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {R"({"a": 1, "a": 2})", "duplicate field `a`"},
        {R"({"x": {"a": 1, "b": 2, "a": 3}})", "duplicate field `a`"},
        {"{} {}", "parse error"},
        {"{} x", "parse error"},
        {"", "parse error"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_NE(refusal(text).find(expected), std::string::npos)
            << text << " -> " << refusal(text);
    }
}

// Each case carries a megabyte of x. The message must stay within 420 bytes, so the excerpt of the
// input that it quotes is cut short rather than copied whole.
TEST(JsonRead, RefusalsDoNotGrowWithTheInput) {
    const std::string huge(1 << 20, 'x');
    const std::string cases[] = {
        "\"" + huge,                                  // an endless string
        "{\"" + huge + "\": 1, \"" + huge + "\": 2}", // a long key given twice
        "[1, " + huge + "]",                          // a long bad literal
        "{\"a\": \"" + huge + "\n\"}",                // a control character at the end
    };
    for (const auto& text : cases) {
        const std::string error = refusal(text);
        EXPECT_FALSE(error.empty());
        EXPECT_LE(error.size(), 420u) << error;
    }
    // A short excerpt stays as the parser wrote it.
    std::string plain;
    try {
        [[maybe_unused]] const auto parsed = json_read::Json::parse("[1, nul]");
    } catch (const json_read::Json::parse_error& e) {
        plain = e.what();
    }
    // A short refusal is not rewritten: its message equals the library's own parse_error text for
    // the same input.
    EXPECT_EQ(refusal("[1, nul]"), plain);
}

TEST(JsonRead, ParseAcceptsSurroundingWhitespaceAndSameKeysInSiblings) {
    EXPECT_NO_THROW(json_read::parse(" \t\r\n{\"a\": {\"k\": 1}, \"b\": {\"k\": 2}}\n "));
    EXPECT_NO_THROW(json_read::parse(R"([{"k": 1}, {"k": 2}])"));
}

// The policy gets the chain of keys leading to the object being read, and a repeat is allowed only
// where it returns true. Here that is only the top-level files object, where the last value wins;
// repeats at the root or inside a files entry are still refused.
TEST(JsonRead, DuplicatePolicyAllowsRepeatsOnlyWhereAsked) {
    const auto in_files = [](const std::vector<std::string>& keys) {
        return keys == std::vector<std::string>{"files"};
    };
    const auto doc = json_read::parse(R"({"files": {"a": 1, "a": 2}})", in_files);
    EXPECT_EQ(doc["files"]["a"], 2);
    EXPECT_THROW(json_read::parse(R"({"v": 1, "v": 2, "files": {}})", in_files), Error);
    EXPECT_THROW(json_read::parse(R"({"files": {"a": {"x": 1, "x": 2}}})", in_files), Error);
}

// Runs read on an ObjectReader whose path is "files[2]", so every error message it raises should
// carry that prefix.
std::string field_error(const std::function<void(const ObjectReader&)>& read,
                        std::string_view doc) {
    const auto value = json_read::parse(doc);
    try {
        read(ObjectReader(value, "files[2]"));
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

// Only integer literals within range are accepted: 0 through 2^64−1 for required_u64, the int64
// range for required_i64. 1.0 and 1e3 are refused even though their values are whole numbers.
TEST(JsonRead, IntegerFieldsAreExact) {
    const auto u64 = [](const ObjectReader& r) { r.required_u64("size"); };
    const auto i64 = [](const ObjectReader& r) { r.required_i64("mtime"); };
    const struct {
        std::function<void(const ObjectReader&)> read;
        std::string_view doc;
        bool ok;
    } cases[] = {
        {u64, R"({"size": 0})", true},
        {u64, R"({"size": 18446744073709551615})", true},
        {u64, R"({"size": 1.0})", false},
        {u64, R"({"size": 1e3})", false},
        {u64, R"({"size": -1})", false},
        {u64, R"({"size": "1"})", false},
        {u64, R"({"size": 18446744073709551616})", false},
        {i64, R"({"mtime": -1})", true},
        {i64, R"({"mtime": 9223372036854775807})", true},
        {i64, R"({"mtime": 9223372036854775808})", false},
        {i64, R"({"mtime": -9223372036854775808})", true},
        {i64, R"({"mtime": 1.5})", false},
    };
    for (const auto& c : cases) {
        const std::string error = field_error(c.read, c.doc);
        EXPECT_EQ(error.empty(), c.ok) << c.doc << " -> " << error;
        if (!c.ok) {
            EXPECT_NE(error.find("files[2]."), std::string::npos) << error;
        }
    }
}

// A missing key is reported by its full path. string_or refuses an explicit null rather than
// taking its default, nullable_string turns null into an empty optional without error, and
// string_array_or names the bad element by index.
TEST(JsonRead, NullAndMissingNameTheField) {
    EXPECT_EQ(field_error([](const ObjectReader& r) { r.required_string("version"); }, "{}"),
              "missing field `files[2].version`");
    EXPECT_NE(
        field_error([](const ObjectReader& r) { r.string_or("notes", ""); }, R"({"notes": null})")
            .find("`files[2].notes`"),
        std::string::npos);
    EXPECT_EQ(field_error([](const ObjectReader& r) { EXPECT_FALSE(r.nullable_string("u")); },
                          R"({"u": null})"),
              "");
    EXPECT_NE(
        field_error([](const ObjectReader& r) { r.string_array_or("a", {}); }, R"({"a": ["x", 3]})")
            .find("`files[2].a[1]`"),
        std::string::npos);
}

} // namespace
} // namespace brimvale
