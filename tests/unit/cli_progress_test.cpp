#include <gtest/gtest.h>

#include "app/progress_bar.hpp"
#include "app/terminal.hpp"

namespace brimvale::cli {
namespace {

using namespace std::chrono_literals;
using Clock = RateMeter::Clock;

ProgressEvent event(std::uint64_t index, std::uint64_t done, std::uint64_t total = 10'000'000) {
    return {"download", "data/x", index, 3, done, total, capped_percent(done, total)};
}

TEST(CliProgress, TextsOfSizesAndDurations) {
    const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {66048, "64.5 KB"},
        {2202009, "2.1 MB"},
        {5ull << 40, "5.0 TB"},
        {std::uint64_t(-1), "16777216.0 TB"}};
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(format_bytes(bytes), text);
    }
    const std::vector<std::pair<std::chrono::seconds, std::string>> durations = {
        {0s, "0:00"}, {7s, "0:07"}, {754s, "12:34"}, {3723s, "1:02:03"}, {-5s, "0:00"}};
    for (const auto& [duration, text] : durations) {
        EXPECT_EQ(format_duration(duration), text);
    }
}

TEST(CliProgress, RateIsAMovingAverageHiddenWhileUnknown) {
    RateMeter meter;
    const Clock::time_point start{};
    meter.add(start, event(1, 0));
    meter.add(start + 500ms, event(1, 500'000));
    EXPECT_FALSE(meter.bytes_per_second()) << "half a second is not enough to tell";
    EXPECT_FALSE(meter.time_left());
    meter.add(start + 1s, event(1, 1'000'000));
    ASSERT_TRUE(meter.bytes_per_second());
    EXPECT_DOUBLE_EQ(*meter.bytes_per_second(), 1'000'000.0);
    EXPECT_EQ(meter.time_left(), 9s);

    // A new action's first event may carry bytes from the cache: they are not counted.
    meter.add(start + 2s, event(2, 6'000'000));
    EXPECT_DOUBLE_EQ(*meter.bytes_per_second(), 500'000.0);
    // Older samples leave the window: the rate follows the last five seconds.
    for (int second = 3; second <= 12; ++second) {
        meter.add(start + std::chrono::seconds(second),
                  event(2, 6'000'000 + static_cast<std::uint64_t>(second - 2) * 100'000));
    }
    EXPECT_DOUBLE_EQ(*meter.bytes_per_second(), 100'000.0);
    EXPECT_EQ(meter.time_left(), 30s);
    meter.add(start + 13s, event(3, 10'000'000));
    EXPECT_FALSE(meter.time_left()) << "nothing left";

    // A stalled transfer has a rate of nothing, and no time left to show.
    RateMeter stalled;
    stalled.add(start, event(1, 10));
    stalled.add(start + 2s, event(1, 10));
    EXPECT_DOUBLE_EQ(*stalled.bytes_per_second(), 0.0);
    EXPECT_FALSE(stalled.time_left());
}

TEST(CliProgress, LineFitsTheTerminalByShorteningTheFileName) {
    ProgressEvent e = event(1, 5 * 1024 * 1024);
    e.file = "assets/textures/very/long/path/to/a/file.pak";
    const std::string wide = progress_line(e, 1024.0 * 1024, 5s, 200, false);
    EXPECT_EQ(wide, "download [############------------]  52.4%  5.0 MB / 9.5 MB  1.0 MB/s  "
                    "0:05 left  assets/textures/very/long/path/to/a/file.pak");
    const std::string unknown = progress_line(e, std::nullopt, std::nullopt, 200, false);
    EXPECT_EQ(unknown.find("/s"), std::string::npos);
    EXPECT_EQ(unknown.find("left"), std::string::npos);

    const std::string narrow = progress_line(e, 1024.0 * 1024, 5s, 90, false);
    EXPECT_EQ(narrow.size() - 2, 89u) << narrow; // one column short; the ellipsis is 3 bytes
    EXPECT_TRUE(narrow.ends_with("  \u2026le.pak")) << narrow;

    // Too narrow for the bar: the numbers alone, cut to fit.
    EXPECT_EQ(progress_line(e, 1024.0 * 1024, 5s, 60, false),
              "download  52.4%  5.0 MB / 9.5 MB  1.0 MB/s  0:05 left");
    EXPECT_EQ(progress_line(e, 1024.0 * 1024, 5s, 30, false), "download  52.4%  5.0 MB / 9.5");

    const std::string coloured = progress_line(e, std::nullopt, std::nullopt, 200, true);
    EXPECT_NE(coloured.find("[\x1b[36m############\x1b[0m------------]"), std::string::npos);
}

TEST(CliText, ControlCharactersNeverReachTheTerminal) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"data/x", "data/x"},
        {"\x1b]0;title\x07x", "?]0;title?x"},
        {"a\rb\nc\x7f", "a?b?c?"},
        {"\u009b31m", "?31m"},                                  // the one-character CSI, as UTF-8
        {"caf\u00e9 \u2192 \u00a0", "caf\u00e9 \u2192 \u00a0"}, // other characters stay
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(printable(text), shown);
    }
}

} // namespace
} // namespace brimvale::cli
