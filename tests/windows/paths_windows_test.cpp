#include "core/model/paths.hpp"
#include "core/model/safe_join.hpp"
#include "core/platform/text.hpp"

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

// The profile and the channel are UTF-8 texts of the settings: the folders named after them keep
// every character, whatever the system's code page.
TEST(WindowsPaths, ProfileAndChannelFoldersKeepTheirCharacters) {
    const std::filesystem::path data_dir = LR"(C:\Users\A B\AppData\Local\Brimvale)";
    EXPECT_EQ(
        platform::path_to_utf8(game_config_dir(data_dir, "joueur \xc3\xa9 \xe6\x96\x87")),
        "C:\\Users\\A B\\AppData\\Local\\Brimvale\\config\\client\\joueur \xc3\xa9 \xe6\x96\x87");
    EXPECT_EQ(platform::path_to_utf8(default_install_dir(data_dir, "\xc3\xa9t\xc3\xa9")),
              "C:\\Users\\A B\\AppData\\Local\\Brimvale\\client\\\xc3\xa9t\xc3\xa9");
}

} // namespace
} // namespace brimvale
