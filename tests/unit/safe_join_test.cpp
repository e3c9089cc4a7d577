/*
 * Checks how safe_join places a manifest's relative path under an install directory. It should
 * refuse an empty path, any ".." segment and any non-portable segment (drive letter, colon,
 * backslash or NUL), each with a LauncherError of kind Message and an exact text. One table of
 * JoinCase rows drives a single loop: a row gives either the expected location or the refusal
 * text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/model/error.hpp"
#include "core/model/safe_join.hpp"

namespace brimvale {
namespace {

using namespace std::string_literals;

// Absolute base for every table row; expected results are built by appending to it.
const std::filesystem::path install_dir = "/data/Brimvale/game/stable";

struct JoinCase {
    std::string manifest_path;
    /// The expected location relative to the install directory, or nothing for a refusal.
    std::optional<std::filesystem::path> joined;
    // Exact display() text of the refusal, left empty for rows that are accepted.
    std::string message;
};

// Text expected when a ".." segment is present, even one like "a/.." that would stay inside.
std::string escape(const std::string& path) {
    return "manifest path escapes the install directory: " + path;
}

// Text expected for a drive, colon, backslash or NUL in the path.
std::string not_portable(const std::string& path) {
    return "manifest path is not portable: " + path;
}

TEST(SafeJoin, AcceptsAndRefusesByTheSegmentRules) {
    const JoinCase cases[] = {
        {"bin/game.exe", "bin/game.exe", ""},
        {".", "", ""},
        {"/", "", ""},
        {"./", "", ""},
        {"bin/", "bin", ""},
        {"/bin/x", "bin/x", ""},
        {"./a/./b", "a/b", ""},
        {"a//b", "a/b", ""},
        {" ", " ", ""},
        {"...", "...", ""},
        {"..a", "..a", ""},
        {"data/..a/...", "data/..a/...", ""},
        {"", std::nullopt, "manifest contains an empty file path"},
        {"../x", std::nullopt, escape("../x")},
        {"a/..", std::nullopt, escape("a/..")},
        {"a/../b", std::nullopt, escape("a/../b")},
        {"x/../../y", std::nullopt, escape("x/../../y")},
        {"C:/x", std::nullopt, not_portable("C:/x")},
        {"c:x", std::nullopt, not_portable("c:x")},
        {"\\\\server\\share\\x", std::nullopt, not_portable("\\\\server\\share\\x")},
        {"bin\\game.exe", std::nullopt, not_portable("bin\\game.exe")},
        {"bin/game.exe:stream", std::nullopt, not_portable("bin/game.exe:stream")},
        // The first offending segment decides: the backslash comes before any "..".
        {"a/b\\..\\c", std::nullopt, not_portable("a/b\\..\\c")},
        {"a:b/../c", std::nullopt, not_portable("a:b/../c")},
        {"../a:b", std::nullopt, escape("../a:b")},
        // A NUL byte would cut the name short at the system call.
        {"bin/game\0.exe"s, std::nullopt, not_portable("bin/game\0.exe"s)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest_path);
        if (c.joined) {
            // An empty expectation means the install directory itself, because appending an empty
            // path would add a trailing separator and the comparison would fail.
            const std::filesystem::path expected =
                c.joined->empty() ? install_dir : install_dir / *c.joined;
            EXPECT_EQ(safe_join(install_dir, c.manifest_path), expected);
        } else {
            try {
                safe_join(install_dir, c.manifest_path);
                // ADD_FAILURE rather than FAIL, so one wrongly accepted row does not stop the
                // other rows from running.
                ADD_FAILURE() << "accepted";
            } catch (const LauncherError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Message);
                EXPECT_EQ(e.display(), c.message);
            }
        }
    }
}

// A base that already ends in a separator is kept as given: "." returns it unchanged, trailing
// separator included.
TEST(SafeJoin, InstallDirectoryWithTrailingSeparator) {
    EXPECT_EQ(safe_join("/data/game/", "bin/x"), std::filesystem::path("/data/game/bin/x"));
    EXPECT_EQ(safe_join("/data/game/", "."), std::filesystem::path("/data/game/"));
}

} // namespace
} // namespace brimvale
