#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/host.hpp"
#include "shell/event_queue.hpp"

namespace brimvale::shell {

/// The window as the core sees it, whatever shows the page (a web view or the player's browser):
/// events go to the page in batches and an exit request is kept for the main loop.
class WindowHost final : public Host {
public:
    /// `schedule_delivery(delay)` is called from any thread when events wait; it must make the
    /// main loop hand take_events() to the page after `delay`.
    explicit WindowHost(std::function<void(EventQueue::Clock::duration)> schedule_delivery)
        : schedule_delivery_(std::move(schedule_delivery)) {}

    void progress(const ProgressEvent& event) override;
    void log(const LogEvent& event) override;
    void request_exit(int status) override;
    platform::Result<std::filesystem::path> resource_dir() const override;
    platform::Result<std::filesystem::path> current_executable() const override;
    std::vector<std::string> relaunch_arguments() const override;

    /// The arguments that chose this front end, kept for the launcher's new build to start with
    /// ahead of "--after-self-update". Set before any command runs.
    void keep_on_relaunch(std::vector<std::string> shell_arguments);

    /// Queues an event for the page under `name`, its payload already JSON text: the one way
    /// events reach the page, which the typed events above take as well.
    void post(std::string_view name, std::string payload_json);

    /// The events waiting for the page, oldest first, as one delivery script; nothing when none
    /// wait.
    std::optional<std::string> take_events();

    /// The events waiting for the page, oldest first, as the JSON text of one batch
    /// (EventQueue::batch_json); nothing when none wait.
    std::optional<std::string> take_event_batch();

    /// The status the launcher asked to exit with, if it asked.
    std::optional<int> exit_request() const;

private:
    std::function<void(EventQueue::Clock::duration)> schedule_delivery_;
    EventQueue events_;
    std::atomic<bool> exit_requested_{false};
    std::atomic<int> exit_status_{0};
    std::vector<std::string> shell_arguments_;
};

} // namespace brimvale::shell
