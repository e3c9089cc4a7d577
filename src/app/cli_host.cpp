/*
 * Turns the core's events into output for a headless run. In JSON-lines mode each event is written
 * to standard error, wrapped with its name. In bar mode only progress events are used: they are
 * parsed back from their JSON payload and drawn as one terminal line that overwrites itself. The
 * host keeps a rate meter and the last drawn index, phase and time between calls, and finish_bar
 * ends that line.
 */
#include "app/cli_host.hpp"

#include <nlohmann/json.hpp>

#include "app/terminal.hpp"
#include "core/platform/paths.hpp"

namespace brimvale::cli {

namespace {

// A terminal is redrawn at most this often; a new phase or file is drawn at once.
constexpr std::chrono::milliseconds redraw_interval{100};

} // namespace

void CliHost::emit(std::string_view event, const std::string& payload_json) {
    if (mode_ == Events::JsonLines) {
        // The event name goes through the JSON library, so quotes or control characters in it are
        // escaped. The payload text is inserted exactly as given.
        std::fprintf(stderr, "{\"event\":%s,\"payload\":%s}\n",
                     nlohmann::json(std::string(event)).dump().c_str(), payload_json.c_str());
        return;
    }
    if (mode_ != Events::Bar || event != progress_event) {
        return;
    }
    // Parsing without exceptions yields a discarded value on bad input, which is not an object, so
    // a malformed payload draws nothing.
    const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (!payload.is_object()) {
        return;
    }
    ProgressEvent progress;
    progress.phase = payload.value("phase", "");
    progress.file = printable(payload.value("file", ""));
    progress.index = payload.value("index", std::uint64_t{0});
    progress.total = payload.value("total", std::uint64_t{0});
    progress.bytes_done = payload.value("bytes_done", std::uint64_t{0});
    progress.bytes_total = payload.value("bytes_total", std::uint64_t{0});
    progress.percent = payload.value("percent", 0.0);
    draw(progress);
}

void CliHost::draw(const ProgressEvent& event) {
    const auto now = RateMeter::Clock::now();
    meter_.add(now, event);
    const bool news = !bar_shown_ || event.index != last_index_ || event.phase != last_phase_;
    // An event with the same file index and phase as the last draw, within 100 ms of it, only
    // feeds the meter.
    if (!news && now - last_draw_ < redraw_interval) {
        return;
    }
    last_draw_ = now;
    last_index_ = event.index;
    last_phase_ = event.phase;
    const std::string line = progress_line(event, meter_.bytes_per_second(now),
                                           meter_.time_left(now), columns_, colour_);
    // A carriage return and an erase of the line redraw the bar in place over the previous one.
    std::fprintf(bar_stream_, "\r\x1b[2K%s", line.c_str());
    std::fflush(bar_stream_);
    bar_shown_ = true;
}

void CliHost::finish_bar(bool keep) {
    if (bar_shown_) {
        std::fputs(keep ? "\n" : "\r\x1b[2K", bar_stream_);
        std::fflush(bar_stream_);
        bar_shown_ = false;
    }
}

platform::Result<std::filesystem::path> CliHost::resource_dir() const {
    auto executable = current_executable();
    if (!executable) {
        return executable;
    }
    return executable->parent_path();
}

platform::Result<std::filesystem::path> CliHost::current_executable() const {
    return platform::current_executable();
}

} // namespace brimvale::cli
