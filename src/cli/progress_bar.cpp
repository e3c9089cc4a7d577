/*
 * Formats the headless progress line and measures the transfer rate shown in it. RateMeter keeps
 * timed samples of the bytes moved so far; they are merged to about 100 ms apart and trimmed so
 * that one baseline at or before the 5-second window remains. The rate and the time left are
 * computed from these samples when the line is drawn. progress_line then fits the phase, bar,
 * numbers, rate, time left and file name into the terminal width, counting UTF-8 characters rather
 * than bytes.
 */
#include "cli/progress_bar.hpp"

#include <cmath>
#include <cstdio>

#include "core/model/byte_size.hpp"

namespace brimvale::cli {

namespace {

// Characters on screen: every byte that does not continue a UTF-8 sequence starts one.
std::size_t screen_width(std::string_view text) {
    std::size_t width = 0;
    for (const char c : text) {
        // Continuation bytes have the form 10xxxxxx, so 'é' (C3 A9) counts as one character.
        width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return width;
}

// The last `width` characters of `text`, after an ellipsis when something was cut.
std::string tail(std::string_view text, std::size_t width) {
    if (screen_width(text) <= width) {
        return std::string(text);
    }
    if (width == 0) {
        return "";
    }
    // For example, a width of 5 keeps the last four characters after the ellipsis.
    std::size_t keep = width - 1; // room for the ellipsis
    std::size_t start = text.size();
    // Walking back from the end, the loop stops on a lead byte, so the cut never splits a
    // multi-byte character.
    while (start > 0 && keep > 0) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
            --keep;
        }
    }
    return "\u2026" + std::string(text.substr(start));
}

} // namespace

std::string format_duration(std::chrono::seconds duration) {
    // Negative durations show as 0:00; for example, 75 s gives 1:15 and 3725 s gives 1:02:05.
    const long long total = duration.count() < 0 ? 0 : duration.count();
    char text[40];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

void RateMeter::add(Clock::time_point now, const ProgressEvent& event) {
    // The first event, a changed total or a count that goes back starts a new run from zero, so
    // that event's bytes_done is never counted as moved.
    if (samples_.empty() || event.bytes_total != total_ || event.bytes_done < done_) {
        samples_.assign(1, {now, 0});
        moved_ = 0;
    } else {
        // moved_ counts the bytes since the run began, so a rate is the difference between two
        // samples.
        moved_ += event.bytes_done - done_;
        const Sample sample{now, moved_};
        // While the sample before the last is under 100 ms older than now, the last sample is
        // overwritten; for example, events at 0, 50, 80 and 120 ms leave samples at 0, 80 and 120.
        if (samples_.size() >= 2 && now - samples_[samples_.size() - 2].at < sample_spacing) {
            samples_.back() = sample;
        } else {
            samples_.push_back(sample);
        }
        // The oldest sample kept is the newest one at or before the window's start: the
        // baseline of the average.
        while (samples_.size() > 2 && samples_[1].at <= now - window) {
            samples_.pop_front();
        }
    }
    done_ = event.bytes_done;
    total_ = event.bytes_total;
}

std::optional<double> RateMeter::bytes_per_second(Clock::time_point now) const {
    if (samples_.empty()) {
        return std::nullopt;
    }
    const Sample* base = &samples_.front();
    for (const Sample& sample : samples_) {
        // The baseline is the last sample at or before now minus 5 s, or else the oldest one; with
        // samples at 0 s and 4 s and now at 7 s, the baseline is 0 s and the span is 7 s.
        if (sample.at > now - window) {
            break;
        }
        base = &sample;
    }
    const auto span = now - base->at;
    // Less than one second of history gives no rate at all.
    if (span < shortest_span) {
        return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(moved_ - base->moved) / seconds;
}

std::optional<std::chrono::seconds> RateMeter::time_left(Clock::time_point now) const {
    const auto rate = bytes_per_second(now);
    const std::uint64_t remaining = total_ > done_ ? total_ - done_ : 0;
    // For example, 10 MB left at 3 MB/s is 3.33 s, which rounds up to 4 s.
    if (!rate || *rate < 1.0 || remaining == 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(
        static_cast<long long>(std::ceil(static_cast<double>(remaining) / *rate)));
}

std::string progress_line(const ProgressEvent& event, std::optional<double> rate,
                          std::optional<std::chrono::seconds> left, unsigned columns, bool colour) {
    constexpr int bar_width = 24;
    // The percentage is clamped to 0 to 100; for example, 50% fills 12 of the 24 cells.
    const double percent = event.percent < 0 ? 0 : (event.percent > 100 ? 100 : event.percent);
    const int filled = static_cast<int>(percent / 100.0 * bar_width);
    const std::string fill(static_cast<std::size_t>(filled), '#');
    const std::string rest(static_cast<std::size_t>(bar_width - filled), '-');

    char head[64];
    // The phase is padded to eight columns, so the bar starts in the same place after any shorter
    // phase name.
    std::snprintf(head, sizeof head, "%-8s ", event.phase.c_str());
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, " %5.1f%%  %s / %s", percent,
                  format_bytes(event.bytes_done).c_str(), format_bytes(event.bytes_total).c_str());
    std::string after = numbers;
    if (rate) {
        after += "  " + format_bytes(static_cast<std::uint64_t>(*rate)) + "/s";
    }
    if (left) {
        after += "  " + format_duration(*left) + " left";
    }
    // The last column stays free: a line that fills it wraps on some terminals, and the next
    // redraw would then erase only its second half.
    const std::size_t width = columns > 1 ? columns - 1 : 0;
    // The first 2 counts the brackets and the last 2 counts the gap before the file name.
    const std::size_t used = screen_width(head) + 2 + bar_width + screen_width(after) + 2;
    if (used > width) {
        // Too narrow for the bar: the numbers alone, cut to the width.
        const std::string bare = head + after.substr(1);
        std::string cut;
        std::size_t shown = 0;
        for (const char c : bare) {
            // The counter rises only on lead bytes, so the loop stops at the start of the first
            // character past the width and keeps whole characters.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && shown++ == width) {
                break;
            }
            cut += c;
        }
        return cut;
    }
    // The file name gets whatever width remains, and tail gives an empty text when no room is
    // left.
    const std::string file = tail(event.file, width - used);

    std::string line = head;
    line += '[';
    // Only the filled part is coloured, with a reset right after it.
    line += colour ? "\x1b[36m" + fill + "\x1b[0m" : fill;
    line += rest;
    line += ']';
    line += after;
    if (!file.empty()) {
        line += "  " + file;
    }
    return line;
}

} // namespace brimvale::cli
