#pragma once

#include <cstdint>
#include <string>

#include "core/update/operation.hpp"

namespace brimvale {

inline constexpr std::string_view progress_event = "brimvale://progress";
inline constexpr std::string_view log_event = "brimvale://log";

/// What the page's progress bar and status line show.
struct ProgressEvent {
    std::string phase;
    std::string file;
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    double percent = 0;

    bool operator==(const ProgressEvent&) const = default;
};

/// bytes_done / bytes_total × 100, and 100 when that is larger.
double capped_percent(std::uint64_t bytes_done, std::uint64_t bytes_total);

/// Compact JSON in key order; percent always carries a fraction ("100.0").
std::string progress_json(const ProgressEvent& event);

/// Sends the event to the page; a failure to deliver it is ignored.
void emit_progress(EventSink& events, const ProgressEvent& event);

/// Sends one log line (a JSON string) to the page; a failure is ignored.
void emit_log(EventSink& events, const std::string& line);

} // namespace brimvale
