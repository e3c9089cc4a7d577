/*
 * Carries the core's progress and log events to the output mode chosen for the run: nothing, one
 * JSON line per event on standard error, or a redrawn bar for progress events only. On the bar
 * path the file name is cleaned first, then the event is throttled and drawn. The rate meter and
 * the last drawn index, phase and time stay in the host between calls, and finish_bar ends the
 * line before other text is printed.
 */
#include "cli/cli_host.hpp"

#include "cli/cli.hpp"
#include "cli/terminal.hpp"
#include "core/platform/paths.hpp"

namespace brimvale::cli {

namespace {

// A terminal is redrawn at most this often; a new phase or file is drawn at once.
constexpr std::chrono::milliseconds redraw_interval{100};

} // namespace

void CliHost::progress(const ProgressEvent& event) {
    switch (mode_) {
    case Events::Quiet:
        return;
    case Events::JsonLines:
        print_json_line(progress_event, to_json(event));
        return;
    case Events::Bar: {
        // A copy is cleaned, so the caller's event keeps its raw file name.
        ProgressEvent shown = event;
        shown.file = printable(event.file);
        draw(shown);
        return;
    }
    }
}

void CliHost::log(const LogEvent& event) {
    // The bar shows progress only: a failed run's log line repeats the error the verb reports.
    if (mode_ == Events::JsonLines) {
        print_json_line(log_event, to_json(event));
    }
}

void CliHost::print_json_line(std::string_view name, const nlohmann::ordered_json& payload) {
    nlohmann::ordered_json line;
    line["event"] = std::string(name);
    line["payload"] = payload;
    // compact replaces invalid UTF-8 instead of throwing, so an odd file name in a payload cannot
    // stop the run.
    std::fprintf(stderr, "%s\n", compact(line).c_str());
}

void CliHost::draw(const ProgressEvent& event) {
    const auto now = RateMeter::Clock::now();
    meter_.add(now, event);
    const bool news = !bar_shown_ || event.index != last_index_ || event.phase != last_phase_;
    // Only the first draw, a new file index or a new phase gets past the 100 ms throttle, while
    // the meter still sees every event.
    if (!news && now - last_draw_ < redraw_interval) {
        return;
    }
    last_draw_ = now;
    last_index_ = event.index;
    last_phase_ = event.phase;
    const std::string line = progress_line(event, meter_.bytes_per_second(now),
                                           meter_.time_left(now), columns_, colour_);
    std::fprintf(bar_stream_, "\r\x1b[2K%s", line.c_str());
    std::fflush(bar_stream_);
    bar_shown_ = true;
}

void CliHost::finish_bar(bool keep) {
    if (bar_shown_) {
        // With keep, a newline leaves the last bar above later output; otherwise the line is
        // erased and the cursor returns to its start.
        std::fputs(keep ? "\n" : "\r\x1b[2K", bar_stream_);
        std::fflush(bar_stream_);
        bar_shown_ = false;
    }
}

platform::Result<std::filesystem::path> CliHost::resource_dir() const {
    auto executable = current_executable();
    if (!executable) {
        // The error is returned unchanged; on success the resource folder is the folder that holds
        // the executable.
        return executable;
    }
    return executable->parent_path();
}

platform::Result<std::filesystem::path> CliHost::current_executable() const {
    return platform::current_executable();
}

} // namespace brimvale::cli
