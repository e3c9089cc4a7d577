/*
 * Tests the names of kept copies, which are a file name plus ".player-" and the digest's first
 * eight digits, held to 255 bytes. Also tests the check that refuses install folders Windows would
 * alter or treat specially, with a message naming the part at fault.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/model/install_dir.hpp"

namespace brimvale {
namespace {

// Only the first eight hex digits show up in a kept name.
const std::string digest = "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b";

TEST(KeptCopyName, TheNameThenTheDigestsFirstEightDigits) {
    const std::string e_acute = "\xC3\xA9";
    std::string accents;
    // 121 two-byte characters, 242 bytes in all.
    for (int i = 0; i < 121; ++i) {
        accents += e_acute; // 242 bytes
    }
    // The suffix ".player-" plus eight digits is 16 bytes, so a name keeps at most 239 bytes. The
    // accented name keeps 238 bytes, 119 whole characters.
    const struct {
        std::string name;
        std::string kept;
    } cases[] = {
        {"slot1.sav", "slot1.sav.player-1a2b3c4d"},
        {"README", "README.player-1a2b3c4d"},
        {std::string(239, 'n'), std::string(239, 'n') + ".player-1a2b3c4d"},
        // Longer names are cut so that the whole stays within 255 bytes...
        {std::string(240, 'n'), std::string(239, 'n') + ".player-1a2b3c4d"},
        {std::string(300, 'n'), std::string(239, 'n') + ".player-1a2b3c4d"},
        // ...never inside a character: 239 bytes would split the 120th.
        {accents, accents.substr(0, 238) + ".player-1a2b3c4d"},
    };
    for (const auto& c : cases) {
        const std::string kept = kept_copy_name(c.name, digest);
        EXPECT_EQ(kept, c.kept) << c.name.size();
        // Each result, cut or not, must also be recognised as a kept copy.
        EXPECT_LE(kept.size(), 255u);
        EXPECT_TRUE(is_kept_copy_name(kept)) << kept;
    }
}

TEST(KeptCopyName, OnlyThatFormIsAKeptCopy) {
    // Any base before the suffix counts, even an empty one.
    for (const std::string name :
         {"a.player-1a2b3c4d", ".player-00000000", "x.y.player-ffffffff"}) {
        EXPECT_TRUE(is_kept_copy_name(name)) << name;
    }
    // Refused are: upper-case digits, seven or nine digits, a non-hex letter, a missing dash, and
    // names without the suffix.
    for (const std::string name : {"a.player-1A2B3C4D", "a.player-1a2b3c4", "a.player-1a2b3c4d5",
                                   "a.player-1a2b3c4g", "a.player1a2b3c4d", "a.sav", ""}) {
        EXPECT_FALSE(is_kept_copy_name(name)) << name;
    }
}

// Install folders Windows would alter, read as devices or streams, or place relative to a
// drive's current folder; each is named with the part at fault.
TEST(WindowsInstallDir, RefusesWhatWindowsWouldAlterOrTreatSpecially) {
    // Accepted forms include forward slashes, a drive root, a share path, short names, "." and
    // ".." steps, non-ASCII letters, and names that only begin like a device. Device names are
    // matched regardless of case and with an extension, as LPT1.dat shows. A name ending in a
    // blank is reported with the blank kept.
    const struct {
        std::string dir;
        std::optional<std::string> problem;
    } cases[] = {
        {"C:\\Games\\Brimvale", std::nullopt},
        {"C:/Games/Brimvale", std::nullopt},
        {"D:\\", std::nullopt},
        {"\\\\server\\share\\Brimvale", std::nullopt},
        {"C:\\PROGRA~1\\Brimvale", std::nullopt},
        {"Games\\..\\Brimvale\\.", std::nullopt},
        {"C:\\Spiele\\Lok\xC3\xA1l", std::nullopt},
        {"C:\\con_games\\console", std::nullopt},
        {"C:\\Games \\Brimvale",
         "Games  is a name ending with a dot or a space, which Windows strips"},
        {"C:\\Games\\Brimvale.",
         "Brimvale. is a name ending with a dot or a space, which Windows strips"},
        {"D:Games2", "D:Games2 is relative to the current folder of drive D:"},
        {"d:", "d: is relative to the current folder of drive d:"},
        {"C:\\Games\\con", "con is a device name on Windows"},
        {"C:\\LPT1.dat\\x", "LPT1.dat is a device name on Windows"},
        {"C:\\Games\\Nul", "Nul is a device name on Windows"},
        {"\\\\?\\C:\\Games", "\\\\?\\C:\\Games is a \\\\?\\ or \\\\.\\ path, which Windows reads "
                             "without its rules for names"},
        {"//./C:/Games", "//./C:/Games is a \\\\?\\ or \\\\.\\ path, which Windows reads "
                         "without its rules for names"},
        {"\\??\\C:\\Games", "\\??\\C:\\Games is a \\\\?\\ or \\\\.\\ path, which Windows reads "
                            "without its rules for names"},
        {"C:\\Games\\data:stream", "data:stream is a name holding a colon, which Windows reads as "
                                   "a data stream"},
        {"C:\\Games\\what?",
         "what? is a name holding a character Windows forbids (< > \" | ? * \\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // The problem is compared as a whole, so both the refusal and the exact part named must
        // match.
        EXPECT_EQ(windows_install_dir_problem(c.dir), c.problem);
    }
    // With false the drive-relative path passes. With true, the same problem is thrown as a
    // LauncherError whose display adds the install-directory prefix.
    EXPECT_NO_THROW(require_windows_install_dir("D:Games2", false));
    try {
        require_windows_install_dir("D:Games2", true);
        ADD_FAILURE() << "accepted";
    } catch (const LauncherError& error) {
        EXPECT_EQ(error.display(), "the install directory cannot be used on Windows: D:Games2 is "
                                   "relative to the current folder of drive D:");
    }
}

} // namespace
} // namespace brimvale
