#include <gtest/gtest.h>

#include <string>

#include "core/model/install_dir.hpp"

namespace brimvale {
namespace {

const std::string digest = "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b";

TEST(KeptCopyName, TheNameThenTheDigestsFirstEightDigits) {
    const std::string e_acute = "\xC3\xA9";
    std::string accents;
    for (int i = 0; i < 121; ++i) {
        accents += e_acute; // 242 bytes
    }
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
        EXPECT_LE(kept.size(), 255u);
        EXPECT_TRUE(is_kept_copy_name(kept)) << kept;
    }
}

TEST(KeptCopyName, OnlyThatFormIsAKeptCopy) {
    for (const std::string name :
         {"a.player-1a2b3c4d", ".player-00000000", "x.y.player-ffffffff"}) {
        EXPECT_TRUE(is_kept_copy_name(name)) << name;
    }
    for (const std::string name : {"a.player-1A2B3C4D", "a.player-1a2b3c4", "a.player-1a2b3c4d5",
                                   "a.player-1a2b3c4g", "a.player1a2b3c4d", "a.sav", ""}) {
        EXPECT_FALSE(is_kept_copy_name(name)) << name;
    }
}

} // namespace
} // namespace brimvale
