#include "core/update/events.hpp"

#include <nlohmann/json.hpp>

namespace brimvale {

double capped_percent(std::uint64_t bytes_done, std::uint64_t bytes_total) {
    const double percent =
        static_cast<double>(bytes_done) / static_cast<double>(bytes_total) * 100.0;
    return percent > 100.0 ? 100.0 : percent;
}

std::string progress_json(const ProgressEvent& event) {
    nlohmann::ordered_json out;
    out["phase"] = event.phase;
    out["file"] = event.file;
    out["index"] = event.index;
    out["total"] = event.total;
    out["bytes_done"] = event.bytes_done;
    out["bytes_total"] = event.bytes_total;
    out["percent"] = event.percent;
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_progress(EventSink& events, const ProgressEvent& event) {
    try {
        events.emit(progress_event, progress_json(event));
    } catch (...) {
        // Events are fire and forget: a lost one is not replaced and does not stop the run.
    }
}

void emit_log(EventSink& events, const std::string& line) {
    try {
        events.emit(log_event, nlohmann::json(line).dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace));
    } catch (...) {
        // As above: delivery failures are ignored.
    }
}

} // namespace brimvale
