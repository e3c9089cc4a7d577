#include "core/update/events.hpp"

namespace brimvale {

double capped_percent(std::uint64_t bytes_done, std::uint64_t bytes_total) {
    const double percent =
        static_cast<double>(bytes_done) / static_cast<double>(bytes_total) * 100.0;
    return percent > 100.0 ? 100.0 : percent;
}

nlohmann::ordered_json to_json(const ProgressEvent& event) {
    nlohmann::ordered_json out;
    out["phase"] = event.phase;
    out["file"] = event.file;
    out["index"] = event.index;
    out["total"] = event.total;
    out["bytes_done"] = event.bytes_done;
    out["bytes_total"] = event.bytes_total;
    out["percent"] = event.percent;
    return out;
}

nlohmann::ordered_json to_json(const LogEvent& event) {
    return event.line;
}

void emit_progress(EventSink& events, const ProgressEvent& event) noexcept {
    try {
        events.progress(event);
    } catch (...) { // NOLINT(bugprone-empty-catch)
        // Events are fire and forget: a lost one is not replaced and does not stop the run.
    }
}

void emit_log(EventSink& events, const LogEvent& event) noexcept {
    try {
        events.log(event);
    } catch (...) { // NOLINT(bugprone-empty-catch)
        // As above: delivery failures are ignored.
    }
}

} // namespace brimvale
