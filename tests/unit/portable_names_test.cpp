#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/portable_names.hpp"
#include "support/windows_names.hpp"

namespace brimvale {
namespace {

TEST(PortableNames, ReportsEveryPathWindowsCannotHold) {
    for (const auto& c : test::windows_name_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string_view> paths(c.paths.begin(), c.paths.end());
        EXPECT_EQ(windows_name_issues(paths), c.issues);
    }
}

TEST(PortableNames, ComparesNamesAsWindowsDoesWhateverTheirCase) {
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    const Case cases[] = {
        {"Data.PAK", "data.pak", true},
        // Latin-1, Latin Extended-A and -B, Latin Extended Additional, Greek, Cyrillic.
        {"\xC3\x84RGER", "\xC3\xA4rger", true}, // Ä ä
        {"\xC3\x98", "\xC3\xB8", true},         // Ø ø
        {"\xC5\xB8", "\xC3\xBF", true},         // Ÿ ÿ
        {"\xC4\x8C", "\xC4\x8D", true},         // Č č
        {"\xC7\x85", "\xC7\x86", true},         // ǅ ǆ (title case)
        {"\xE1\xBA\x9E", "\xC3\x9F", true},     // ẞ ß
        {"\xE1\xB8\x80", "\xE1\xB8\x81", true}, // Ḁ ḁ
        {"\xCE\xA3", "\xCF\x82", true},         // Σ ς
        {"\xD0\x96", "\xD0\xB6", true},         // Ж ж
        {"\xC4\xB1", "i", true},                // dotless ı is I in upper case
        {"\xC5\xBF", "S", true},                // long ſ is S in upper case
        // Not equal: other letters, a letter and its decomposed form, ß and ss.
        {"\xC3\x9F", "ss", false},
        {"\xC3\xA4", "a\xCC\x88", false},
        {"\xC4\xB0", "i", false}, // İ
        {"a", "b", false},
        // Bytes that are not UTF-8 compare as bytes.
        {"\xFF", "\xFE", false},
        {"x\xC3", "X\xC3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(windows_case_key(c.a) == windows_case_key(c.b), c.same);
    }
}

TEST(PortableNames, DescribesEachProblemInOneLine) {
    EXPECT_EQ(describe({"maps/aux/x", NameProblem::reserved_device, "aux"}),
              "maps/aux/x: aux is a device name on Windows");
    EXPECT_EQ(describe({"data.pak", NameProblem::case_twin, "Data.pak"}),
              "data.pak differs only by case from Data.pak");
}

} // namespace
} // namespace brimvale
