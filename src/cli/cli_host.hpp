#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/progress_bar.hpp"
#include "core/app/host.hpp"

namespace brimvale::cli {

/// The headless front end of the core: events become JSON lines, a progress bar, or nothing.
class CliHost : public Host {
public:
    enum class Events {
        /// Not shown.
        Quiet,
        /// Every event as one JSON line {"event": NAME, "payload": ...} on standard error.
        JsonLines,
        /// Progress events drawn as a bar on `bar_stream`, a terminal.
        Bar,
    };

    CliHost(Events mode, std::FILE* bar_stream, bool colour, unsigned columns)
        : mode_(mode), bar_stream_(bar_stream), colour_(colour), columns_(columns) {}

    void progress(const ProgressEvent& event) override;
    void log(const LogEvent& event) override;

    // A headless run simply ends when its commands are done.
    void request_exit(int) override {}

    platform::Result<std::filesystem::path> resource_dir() const override;
    platform::Result<std::filesystem::path> current_executable() const override;

    /// Ends the bar's line: `keep` leaves the last state on screen, otherwise it is erased.
    void finish_bar(bool keep);

private:
    // One line {"event": NAME, "payload": ...} on standard error.
    void print_json_line(std::string_view name, const nlohmann::ordered_json& payload);
    void draw(const ProgressEvent& event);

    Events mode_;
    std::FILE* bar_stream_;
    bool colour_;
    unsigned columns_;
    RateMeter meter_;
    bool bar_shown_ = false;
    RateMeter::Clock::time_point last_draw_{};
    std::uint64_t last_index_ = 0;
    std::string last_phase_;
};

} // namespace brimvale::cli
