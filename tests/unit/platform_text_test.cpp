// The contract of paths as text (core/platform/text.hpp): UTF-8 texts name the same files on
// every system; on Windows they become UTF-16.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/dir.hpp"
#include "core/platform/files.hpp"
#include "core/platform/text.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::platform {
namespace {

TEST(PlatformText, PathsConvertBetweenUtf8AndTheSystemsForm) {
    test::TempDir dir;
    const std::string name = "caf\xc3\xa9 \xe2\x9c\x93.txt";
    const auto path = path_from_utf8(name);
#ifdef _WIN32
    EXPECT_EQ(path.native(), L"caf\u00e9 \u2713.txt");
#else
    EXPECT_EQ(path.native(), name);
#endif
    EXPECT_EQ(path_to_utf8(path), name);
    EXPECT_EQ(path_to_utf8(path_from_utf8("a/b")), "a/b");
    EXPECT_EQ(path_from_utf8(""), std::filesystem::path());

    // The file made under that name is listed under it again.
    ASSERT_TRUE(write_file(dir / path, "x", false));
    const auto opened = Dir::open(dir.path());
    ASSERT_TRUE(opened);
    const auto names = opened->list({});
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{name});
}

#ifdef _WIN32
// A lone surrogate, which a Windows name may hold, is kept as its own three bytes: not UTF-8, so
// it never turns silently into another name.
TEST(PlatformText, ALoneSurrogateIsKept) {
    EXPECT_EQ(path_to_utf8(std::filesystem::path(std::wstring(1, wchar_t(0xD800)))),
              "\xed\xa0\x80");
}
#endif

} // namespace
} // namespace brimvale::platform
