/*
 * Checks the SHA-256 helpers against known digests, both in one call and by feeding a Sha256
 * object successive pieces before finishing.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/model/digest.hpp"

namespace brimvale {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    const std::string million_a(1000000, 'a');
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(sha256_hex(bytes), expected);
        // Fed in uneven pieces, the digest is the same.
        Sha256 digest;
        // Pieces grow as 1, 4, 13, 40 and so on, and substr clamps the last one at the end. So
        // "abc" goes in as "a" then "bc", and the empty input is never fed at all.
        for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 + 1) {
            digest.update(std::string_view(bytes).substr(at, piece));
        }
        EXPECT_EQ(digest.finish_hex(), expected);
    }
}

} // namespace
} // namespace brimvale
