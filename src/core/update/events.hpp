#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brimvale {

/// The names the page listens on.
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

/// One line for the page's console: "update failed: {error}" when a client update fails.
struct LogEvent {
    std::string line;

    bool operator==(const LogEvent&) const = default;
};

/// Where an operation sends its events. Delivery is fire and forget: an implementation may
/// throw, and the senders below swallow it.
class EventSink {
public:
    virtual ~EventSink() = default;

    virtual void progress(const ProgressEvent& event) = 0;
    virtual void log(const LogEvent& event) = 0;
};

/// bytes_done / bytes_total × 100, and 100 when that is larger.
double capped_percent(std::uint64_t bytes_done, std::uint64_t bytes_total);

/// The payload of "brimvale://progress": an object in field order; percent always carries a
/// fraction once written ("100.0").
nlohmann::ordered_json to_json(const ProgressEvent& event);

/// The payload of "brimvale://log": the line as a JSON string.
nlohmann::ordered_json to_json(const LogEvent& event);

/// Sends the event; a failure to deliver it is ignored.
void emit_progress(EventSink& events, const ProgressEvent& event) noexcept;

/// Sends one log line; a failure to deliver it is ignored.
void emit_log(EventSink& events, const LogEvent& event) noexcept;

} // namespace brimvale
