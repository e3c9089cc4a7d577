#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/byte_size.hpp"

namespace brimvale {
namespace {

TEST(ByteSize, TheUnitsAndDecimalsThePageShows) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {66'048, "64.5 KB"},
        {2'202'009, "2.1 MB"},
        {150ull << 20, "150 MB"},
        {1023ull << 10, "1023 KB"}, // the unit changes only when the value reaches 1024
        {5ull << 40, "5.0 TB"},
        {std::uint64_t(-1), "16777216 TB"}, // TB is the largest unit
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(format_bytes(bytes), text) << bytes;
    }
}

} // namespace
} // namespace brimvale
