/*
 * Tests the command-line progress display: duration texts, the moving-average rate meter and its
 * time-left estimate, the one-line progress bar fitted to the terminal width, the filter that
 * keeps control characters off the screen, and the per-stream choice of colour. The rate cases are
 * a table of timed events replayed into a fresh RateMeter against a fixed clock, so the results
 * never depend on real time.
 */
#include <optional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cli/progress_bar.hpp"
#include "cli/terminal.hpp"

namespace brimvale::cli {
namespace {

using namespace std::chrono_literals;
using Clock = RateMeter::Clock;

// Builds a download event for data/x with the given index and byte counts, taking the percent from
// capped_percent so the line's percentage matches its counts; the total defaults to 10,000,000
// bytes.
ProgressEvent event(std::uint64_t index, std::uint64_t done, std::uint64_t total = 10'000'000) {
    return {"download", "data/x", index, 3, done, total, capped_percent(done, total)};
}

TEST(CliProgress, TextsOfDurations) {
    const std::vector<std::pair<std::chrono::seconds, std::string>> durations = {
        {0s, "0:00"}, {7s, "0:07"}, {754s, "12:34"}, {3723s, "1:02:03"}, {-5s, "0:00"}};
    for (const auto& [duration, text] : durations) {
        EXPECT_EQ(format_duration(duration), text);
    }
}

// Events as (milliseconds, bytes_done, bytes_total), then what the meter says at `at`. The
// page's meter (ui/lib/app.js) is checked against the same table.
struct RateCase {
    const char* name;
    std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> events;
    int at;
    std::optional<double> rate;
    std::optional<std::chrono::seconds> left;
};

TEST(CliProgress, RateIsAMovingAverageHiddenWhileUnknown) {
    constexpr std::uint64_t ten = 10'000'000;
    std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> fine_steps;
    // Every 10 ms another 1000 bytes arrive, which is 100,000 bytes per second; at 2000 ms 200,000
    // are done and 9,800,000 remain, which is 98 s.
    for (int ms = 0; ms <= 2000; ms += 10) {
        fine_steps.emplace_back(ms, static_cast<std::uint64_t>(ms) * 100, ten);
    }
    // Worked figures: after one second, 1,000,000 bytes at 1,000,000 B/s leave 9 s; a resumed file
    // counts only from 4,000,000 to 5,000,000; the small files give 16,384 B/s with 20,480 left,
    // which is 1.25 s and shows as 2 s; the five-second window runs from 5,000,000 to 5,500,000,
    // so 100,000 B/s with 4,500,000 left gives 45 s.
    const std::vector<RateCase> cases = {
        {"half a second is too little to tell", {{0, 0, ten}, {500, 500'000, ten}}, 500, {}, {}},
        {"one second gives a rate and the time left",
         {{0, 0, ten}, {500, 500'000, ten}, {1000, 1'000'000, ten}},
         1000,
         1'000'000.0,
         9s},
        {"the first event is the baseline: it may report a resumed file",
         {{0, 4'000'000, ten}, {1000, 5'000'000, ten}},
         1000,
         1'000'000.0,
         5s},
        {"small files that arrive in one piece each count in full",
         {{0, 4096, 40960},
          {250, 8192, 40960},
          {500, 12288, 40960},
          {750, 16384, 40960},
          {1000, 20480, 40960}},
         1000,
         16384.0,
         2s},
        {"the average follows the last five seconds",
         {{0, 0, ten},
          {1000, 1'000'000, ten},
          {2000, 2'000'000, ten},
          {3000, 3'000'000, ten},
          {4000, 4'000'000, ten},
          {5000, 5'000'000, ten},
          {6000, 5'100'000, ten},
          {7000, 5'200'000, ten},
          {8000, 5'300'000, ten},
          {9000, 5'400'000, ten},
          {10000, 5'500'000, ten}},
         10000,
         100'000.0,
         45s},
        {"a stalled transfer falls to nothing, with no time left",
         {{0, 0, ten}, {1000, 1'000'000, ten}},
         7000,
         0.0,
         {}},
        {"a new total starts a new run",
         {{0, 0, ten}, {1000, 1'000'000, ten}, {2000, 100, 500}},
         2000,
         {},
         {}},
        {"bytes going back start a new run",
         {{0, 0, ten}, {1000, 5'000'000, ten}, {1500, 1'000'000, ten}},
         1500,
         {},
         {}},
        {"every byte there: no time left", {{0, 0, ten}, {1000, ten, ten}}, 1000, 1e7, {}},
        {"events closer than a sample apart keep the average exact", fine_steps, 2000, 100'000.0,
         98s},
    };
    for (const RateCase& c : cases) {
        RateMeter meter;
        // Events and the query time are offsets from one fixed start, so each case runs the same
        // however long the test takes.
        const Clock::time_point start{};
        for (const auto& [ms, done, total] : c.events) {
            meter.add(start + std::chrono::milliseconds(ms), event(1, done, total));
        }
        const auto now = start + std::chrono::milliseconds(c.at);
        const auto rate = meter.bytes_per_second(now);
        // ASSERT ends the whole test on a presence mismatch, before the next line could
        // dereference an expected rate that is empty.
        ASSERT_EQ(rate.has_value(), c.rate.has_value()) << c.name;
        if (rate) {
            EXPECT_NEAR(*rate, *c.rate, 1e-6) << c.name;
        }
        EXPECT_EQ(meter.time_left(now), c.left) << c.name;
    }
}

TEST(CliProgress, LineFitsTheTerminalByShorteningTheFileName) {
    ProgressEvent e = event(1, 5 * 1024 * 1024);
    e.file = "assets/textures/very/long/path/to/a/file.pak";
    // 5 MiB of 10,000,000 bytes is 52.4%, which fills 12 of the 24 bar cells (12.58 rounded down);
    // 10,000,000 bytes show as 9.5 MB.
    const std::string wide = progress_line(e, 1024.0 * 1024, 5s, 200, false);
    EXPECT_EQ(wide, "download [############------------]  52.4%  5.0 MB / 9.5 MB  1.0 MB/s  "
                    "0:05 left  assets/textures/very/long/path/to/a/file.pak");
    const std::string unknown = progress_line(e, std::nullopt, std::nullopt, 200, false);
    EXPECT_EQ(unknown.find("/s"), std::string::npos);
    EXPECT_EQ(unknown.find("left"), std::string::npos);

    // At 90 columns the file name loses its front, not its end, so the visible tail still tells
    // files apart.
    const std::string narrow = progress_line(e, 1024.0 * 1024, 5s, 90, false);
    EXPECT_EQ(narrow.size() - 2, 89u) << narrow; // one column short; the ellipsis is 3 bytes
    EXPECT_TRUE(narrow.ends_with("  \u2026le.pak")) << narrow;

    // Too narrow for the bar: the numbers alone, cut to fit.
    EXPECT_EQ(progress_line(e, 1024.0 * 1024, 5s, 60, false),
              "download  52.4%  5.0 MB / 9.5 MB  1.0 MB/s  0:05 left");
    // At 30 columns the plain text is cut at exactly 30 bytes, even in the middle of the total.
    EXPECT_EQ(progress_line(e, 1024.0 * 1024, 5s, 30, false), "download  52.4%  5.0 MB / 9.5");

    const std::string coloured = progress_line(e, std::nullopt, std::nullopt, 200, true);
    // With colour, only the filled part of the bar is wrapped in the cyan and reset escapes.
    EXPECT_NE(coloured.find("[\x1b[36m############\x1b[0m------------]"), std::string::npos);
}

TEST(CliText, ControlCharactersNeverReachTheTerminal) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"data/x", "data/x"},
        {"\x1b]0;title\x07x", "?]0;title?x"},
        {"a\rb\nc\x7f", "a?b?c?"},
        {"\u009b31m", "?31m"},                                  // the one-character CSI, as UTF-8
        {"caf\u00e9 \u2192 \u00a0", "caf\u00e9 \u2192 \u00a0"}, // other characters stay
        // Bidirectional embeddings, overrides and isolates would reorder the rest of the line.
        {"evil\u202egpj.exe", "evil?gpj.exe"},
        {"\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069", "???? ????"},
        {"\u200f\u2065\u206a", "\u200f\u2065\u206a"}, // marks and their neighbours stay
        {"\x9b"
         "31m",
         "\ufffd31m"}, // a lone byte of a C1 control is not UTF-8
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(printable(text), shown);
    }
}

// Colour and the bar only on a terminal that acts on escape sequences, and never with NO_COLOR;
// whether the terminal takes them is asked only when colour would follow (asking switches a
// Windows console's escape processing on).
TEST(CliTerminal, ColourOnlyWhereATerminalTakesEscapes) {
    // Each row holds the NO_COLOR value (null for unset), whether the stream is a terminal, what
    // the escape probe answers, the expected fancy flag and whether the probe should run.
    const struct {
        const char* no_color;
        bool is_terminal;
        bool takes_escapes;
        bool fancy;
        bool asked;
    } cases[] = {
        {nullptr, true, true, true, true},    {"", true, true, true, true},
        {nullptr, true, false, false, true},  {"1", true, true, false, false},
        {nullptr, false, true, false, false}, {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.no_color ? c.no_color : "(unset)") + " " +
                     std::to_string(c.is_terminal) + std::to_string(c.takes_escapes));
        int out_asked = 0;
        int err_asked = 0;
        // The probe lambdas count their calls, so the test can check that each probe runs once per
        // stream and only when colour would follow.
        const cli::StreamProbe out{c.is_terminal, [&] { return ++out_asked, c.takes_escapes; }};
        const cli::StreamProbe err{c.is_terminal, [&] { return ++err_asked, c.takes_escapes; }};
        // Both streams get the same answers here, so both flags must agree; the mixed case below
        // covers streams that differ.
        const cli::Terminal terminal = cli::Terminal::decide(c.no_color, out, err, true, 120);
        EXPECT_EQ(terminal.out_fancy, c.fancy);
        EXPECT_EQ(terminal.err_fancy, c.fancy);
        EXPECT_EQ(out_asked, c.asked ? 1 : 0);
        EXPECT_EQ(err_asked, c.asked ? 1 : 0);
        EXPECT_TRUE(terminal.can_ask);
        EXPECT_EQ(terminal.columns, 120u);
    }
    // Standard output may take colour while standard error, redirected, does not.
    const cli::Terminal mixed = cli::Terminal::decide(
        nullptr, {true, [] { return true; }}, {false, [] { return true; }}, false, std::nullopt);
    EXPECT_TRUE(mixed.out_fancy);
    EXPECT_FALSE(mixed.err_fancy);
    EXPECT_FALSE(mixed.can_ask);
    // With no width given, 80 columns are assumed, and can_ask follows the flag passed in.
    EXPECT_EQ(mixed.columns, 80u);
    // A style without colour writes no escape sequence at all.
    EXPECT_EQ(cli::Style(false).red("error:"), "error:");
    EXPECT_EQ(cli::Style(true).red("error:"), "\x1b[1;31merror:\x1b[0m");
}

} // namespace
} // namespace brimvale::cli
