#include <gtest/gtest.h>

#include "core/json_read.hpp"

namespace brimvale {
namespace {

using json_read::Json;

TEST(JsonRead, BuildsTheSameDocumentAsThePlainParser) {
    const std::string_view docs[] = {
        R"({"a":[1,-2,3.5,"x\u00e9",true,null,{"b":{}},[]],"c":18446744073709551615})",
        R"([[[{"k":[{"k":[]}]}]]])",
        " \t\r\n\"text\" ",
        "-9223372036854775808",
    };
    for (const auto doc : docs) {
        EXPECT_EQ(json_read::parse(doc), Json::parse(doc)) << doc;
    }
}

TEST(JsonRead, RepeatedKeysFollowThePolicy) {
    const std::string doc = R"({"files":[{"x":1},{"y":2,"y":3}],"z":{"q":[],"q":{}}})";
    try {
        json_read::parse(doc);
        ADD_FAILURE() << "accepted";
    } catch (const json_read::Error& e) {
        EXPECT_STREQ(e.what(), "duplicate field `y`");
    }

    std::vector<std::vector<std::string>> asked;
    const Json read = json_read::parse(doc, [&asked](const std::vector<std::string>& keys) {
        asked.push_back(keys);
        return true;
    });
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"files", "[]"}, {"z"}}));
    EXPECT_EQ(read["files"][1]["y"], 3);
    EXPECT_TRUE(read["z"]["q"].is_object());
}

TEST(JsonRead, RefusesAnythingButOneJsonValue) {
    const std::string_view docs[] = {
        "",     "{} {}",        "{}x",   "{}// note", "/* note */{}", "\xEF\xBB\xBF{}",
        "[1,]", "\"\xC3\x28\"", "1e400",
    };
    for (const auto doc : docs) {
        EXPECT_THROW(json_read::parse(doc), json_read::Error) << doc;
    }
}

} // namespace
} // namespace brimvale
