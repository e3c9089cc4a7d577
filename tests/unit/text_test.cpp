/*
 * Checks clip_for_message: text of at most 80 characters passes unchanged. Longer text is cut to
 * 80 and ends in "…", invalid UTF-8 bytes become U+FFFD, and control characters appear as visible
 * escapes.
 */
#include <gtest/gtest.h>

#include "core/model/text.hpp"

namespace brimvale {
namespace {

TEST(Text, ClipForMessage) {
    const struct {
        std::string text;
        std::string clipped;
    } cases[] = {
        {"", ""},
        {"ed25519 ", "ed25519 "},
        {"Caf\u00e9 \u2014 \U0001F600", "Caf\u00e9 \u2014 \U0001F600"},
        {std::string(80, 'a'), std::string(80, 'a')},
        {std::string(81, 'a'), std::string(80, 'a') + "\u2026"},
        {std::string(100, '\xC3'),
         [] {
             std::string out;
             for (int i = 0; i < 80; ++i) {
                 out += "\uFFFD";
             }
             return out + "\u2026";
         }()},
        {"line\nbreak\ttab\r\x1b[2J\x7f", "line\\nbreak\\ttab\\r\\x1b[2J\\x7f"},
        {"\u0085", "\\u0085"},
        {std::string(79, 'a') + "\n", std::string(79, 'a') + "\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clip_for_message(c.text), c.clipped) << c.text;
    }
    // 80 one-byte characters plus the three UTF-8 bytes of "…" give 83.
    EXPECT_EQ(clip_for_message(std::string(1 << 20, 'x')).size(), 80u + 3u);
}

} // namespace
} // namespace brimvale
