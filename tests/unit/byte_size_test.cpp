#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/byte_size.hpp"

namespace brimvale {
namespace {

TEST(ByteSize, DecimalUnitsWithTheDecimalsThePageShows) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.0 kB"},
        {1536, "1.5 kB"},
        {66'048, "66.0 kB"},
        {99'949, "99.9 kB"},
        {99'950, "100 kB"}, // one decimal would show "100.0"
        {150'000'000, "150 MB"},
        {999'499, "999 kB"},
        {999'500, "1.0 MB"}, // "1000 kB" is shown one unit up
        {2'202'009, "2.2 MB"},
        {4'000'000'000'000'000, "4.0 PB"},
        {std::uint64_t(-1), "18.4 EB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(format_bytes(bytes), text) << bytes;
    }
}

} // namespace
} // namespace brimvale
