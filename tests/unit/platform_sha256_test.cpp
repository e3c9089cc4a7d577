// The contract of SHA-256 by the system's own means (core/platform/sha256.hpp): OpenSSL on
// POSIX, CNG on Windows, the same digests.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/platform/sha256.hpp"

namespace brimvale::platform {
namespace {

// Spells each digest byte as two lowercase hex digits, high nibble first, so 0xba becomes "ba" and
// a 32-byte digest becomes 64 characters.
std::string hex(const Sha256Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

TEST(PlatformSha256, TheStandardsVectorsWholeAndInPieces) {
    // The same million bytes are hashed once whole and once in 4093-byte slices, 244 full ones and
    // a final 1308, and both must give the same digest.
    const std::string million(1000000, 'a');
    const struct {
        std::string_view bytes;
        std::size_t piece;
        const char* digest;
    } cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {million, million.size(),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {million, 4093, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        auto digest = Sha256::start();
        ASSERT_TRUE(digest);
        // For the empty input this loop never runs, so finish is called on a digest that was
        // started but never updated.
        for (std::size_t at = 0; at < c.bytes.size(); at += c.piece) {
            // substr stops at the end of the input, which gives the short last slice.
            const auto piece = c.bytes.substr(at, c.piece);
            ASSERT_TRUE(digest->update(piece.data(), piece.size()));
        }
        const auto finished = digest->finish();
        ASSERT_TRUE(finished);
        EXPECT_EQ(hex(*finished), c.digest);
    }
}

TEST(PlatformSha256, DigestsAreIndependentAndMove) {
    auto first = Sha256::start();
    auto second = Sha256::start();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_TRUE(first->update("ab", 2));
    // Only `moved` is used after this, and "ab" then "c" must give the one-go "abc" digest;
    // `second`, never updated, must still give the empty input's digest.
    Sha256 moved = std::move(*first);
    ASSERT_TRUE(moved.update("c", 1));
    EXPECT_EQ(hex(*moved.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(*second->finish()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace
} // namespace brimvale::platform
