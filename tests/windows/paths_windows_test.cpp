#include "core/model/safe_join.hpp"
#include "core/platform/platform.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brimvale {
namespace {

// A manifest path joins the install directory as Windows writes paths, with backslashes only, so
// the game's path in launch_game's result and in messages reads as the system shows it.
TEST(WindowsPaths, ManifestPathsJoinWithBackslashes) {
    const std::filesystem::path install_dir =
        LR"(C:\Users\A B\AppData\Local\Brimvale\client\stable)";
    const struct {
        const char* manifest_path;
        const char* joined;
    } cases[] = {
        {"bin/brimvale-game.exe",
         R"(C:\Users\A B\AppData\Local\Brimvale\client\stable\bin\brimvale-game.exe)"},
        {"/a//b/./c.pak/", R"(C:\Users\A B\AppData\Local\Brimvale\client\stable\a\b\c.pak)"},
        {"README", R"(C:\Users\A B\AppData\Local\Brimvale\client\stable\README)"},
        {"caf\xc3\xa9/x",
         "C:\\Users\\A B\\AppData\\Local\\Brimvale\\client\\stable\\caf\xc3\xa9\\x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::path_to_utf8(safe_join(install_dir, c.manifest_path)), c.joined)
            << c.manifest_path;
    }
}

} // namespace
} // namespace brimvale
