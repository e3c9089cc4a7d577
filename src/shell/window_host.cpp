/*
 * Turns the core's progress and log events into JSON and queues them for the page, asking the
 * backend to schedule a delivery only when the queue returns a delay. The main loop then drains
 * the queue as a script or as batch JSON. Exit requests are kept in atomics for the main loop to
 * poll.
 */
#include "shell/window_host.hpp"

#include "core/platform/paths.hpp"
#include "shell/bridge.hpp"

namespace brimvale::shell {

void WindowHost::progress(const ProgressEvent& event) {
    post(progress_event, json_text(to_json(event)));
}

void WindowHost::log(const LogEvent& event) {
    post(log_event, json_text(to_json(event)));
}

void WindowHost::post(std::string_view name, std::string payload_json) {
    if (const auto delay = events_.push(name, std::move(payload_json))) {
        schedule_delivery_(*delay);
    }
    // Otherwise a delivery is already on its way and takes this event along.
}

std::optional<std::string> WindowHost::take_events() {
    const auto batch = events_.take();
    // An empty batch gives nothing, so the caller can skip calling the page at all.
    if (batch.empty()) {
        return std::nullopt;
    }
    return EventQueue::delivery_script(batch);
}

std::optional<std::string> WindowHost::take_event_batch() {
    const auto batch = events_.take();
    if (batch.empty()) {
        return std::nullopt;
    }
    return EventQueue::batch_json(batch);
}

void WindowHost::request_exit(int status) {
    // The status is stored before the flag, so a reader that sees the flag set also sees this
    // status.
    exit_status_.store(status);
    exit_requested_.store(true);
}

std::optional<int> WindowHost::exit_request() const {
    if (!exit_requested_.load()) {
        return std::nullopt;
    }
    return exit_status_.load();
}

platform::Result<std::filesystem::path> WindowHost::resource_dir() const {
    auto executable = current_executable();
    if (!executable) {
        // A failure to find the executable is passed on as it is.
        return executable;
    }
    // The folder holding the executable, e.g. /opt/app/bin/cli gives /opt/app/bin.
    return executable->parent_path();
}

platform::Result<std::filesystem::path> WindowHost::current_executable() const {
    return platform::current_executable();
}

std::vector<std::string> WindowHost::relaunch_arguments() const {
    // The result is a copy, so the kept arguments stay unchanged, e.g. {"a"} gives {"a",
    // "--after-self-update"}.
    std::vector<std::string> arguments = shell_arguments_;
    arguments.emplace_back("--after-self-update");
    return arguments;
}

void WindowHost::keep_on_relaunch(std::vector<std::string> shell_arguments) {
    shell_arguments_ = std::move(shell_arguments);
}

} // namespace brimvale::shell
