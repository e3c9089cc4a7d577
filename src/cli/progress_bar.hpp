#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/update/events.hpp"

// The progress bar of the headless launcher: the line it draws, and the transfer rate and time
// left it shows beside the byte counter.
namespace brimvale::cli {

/// "0:07", "12:34", "1:02:03".
std::string format_duration(std::chrono::seconds duration);

/// The transfer rate of a run as a moving average over the last few seconds of its progress
/// events. Every advance of `bytes_done` counts except the run's first event, which may report
/// bytes a resumed cache file already held; a run starts afresh when `bytes_total` changes or
/// `bytes_done` goes back.
class RateMeter {
public:
    using Clock = std::chrono::steady_clock;

    /// How far back the average reaches, and how much of it must be seen before there is a rate.
    static constexpr Clock::duration window = std::chrono::seconds(5);
    static constexpr Clock::duration shortest_span = std::chrono::seconds(1);
    /// Samples closer than this are merged, so the many events of a fast transfer keep a short
    /// list.
    static constexpr Clock::duration sample_spacing = std::chrono::milliseconds(100);

    /// Takes one event seen at `now`.
    void add(Clock::time_point now, const ProgressEvent& event);

    /// Bytes per second up to `now`, or nothing while less than `shortest_span` has been seen.
    std::optional<double> bytes_per_second(Clock::time_point now) const;

    /// Time until the run's last byte at that rate; nothing while the rate is unknown or below
    /// one byte a second, and once every byte is there.
    std::optional<std::chrono::seconds> time_left(Clock::time_point now) const;

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t moved;
    };
    std::deque<Sample> samples_;
    std::uint64_t moved_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
};

/// One line of the bar, at most `columns` - 1 characters wide (the file name is shortened at its
/// front to fit): phase, bar, percent, "done / total", rate and time left when known, file.
std::string progress_line(const ProgressEvent& event, std::optional<double> rate,
                          std::optional<std::chrono::seconds> left, unsigned columns, bool colour);

} // namespace brimvale::cli
