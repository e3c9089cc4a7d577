/*
 * Checks that compare_versions puts each pair of version texts in order, both ways round, and
 * treats different spellings of one version as equal. The cases expect dotted versions to compare
 * numerically part by part, even when a part is wider than 64 bits. A prerelease suffix sorts
 * below its release. Texts that are not dotted versions fall back to a natural order in which runs
 * of digits compare as numbers.
 */
#include <gtest/gtest.h>

#include <compare>
#include <string>

#include "version_order.hpp"

namespace brimvale::dist {
namespace {

TEST(VersionOrder, SortsSemanticVersionsAndOtherTextsByOneRule) {
    struct Case {
        std::string lower;
        std::string higher;
    };
    // Each pair in increasing order.
    const Case cases[] = {
        {"1.0.6", "1.2.2"},
        {"1.9.0", "1.10.0"},
        {"1.2.2", "2.0.0"},
        {"0.9", "1.0"},
        {"1.2", "1.2.1"},
        {"1.2.0-rc.1", "1.2.0"},
        {"1.2.0-alpha", "1.2.0-alpha.1"},
        {"1.2.0-alpha.1", "1.2.0-alpha.beta"},
        {"1.2.0-beta.2", "1.2.0-beta.11"},
        {"1.2.0-rc.1", "1.2.0-rc.1a"},
        {"v1.4.0", "1.5.0"},
        {"1.0.0", "1.0.0.1"},
        {"99999999999999999999.0", "100000000000000000000.0"},
        // Texts that are not dotted versions: natural order.
        {"2024.05.01-hotfix", "2024.05.02"},
        {"build-9", "build-10"},
        {"r45", "r100"},
        {"1.2.0", "1.2.0_final"},
        {"alpha", "beta"},
        {"2024-spring", "2024-summer"},
    };
    // Each pair is checked in both argument orders, so a comparison that ignores argument order,
    // or always answers less, fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lower + " < " + c.higher);
        EXPECT_EQ(compare_versions(c.lower, c.higher), std::strong_ordering::less);
        EXPECT_EQ(compare_versions(c.higher, c.lower), std::strong_ordering::greater);
    }
    // The same version, written another way: neither sorts above the other.
    const Case same[] = {
        {"1.2", "1.2.0"}, {"1.0.0+a", "1.0.0+b"}, {"v2.0", "2.0.0"}, {"01.2", "1.2"}, {"r7", "r07"},
    };
    // Equal pairs are checked in one direction only; they cover a missing trailing zero, differing
    // text after '+', a leading 'v' and leading zeros in a numeric part.
    for (const auto& c : same) {
        SCOPED_TRACE(c.lower + " = " + c.higher);
        EXPECT_EQ(compare_versions(c.lower, c.higher), std::strong_ordering::equal);
    }
}

} // namespace
} // namespace brimvale::dist
