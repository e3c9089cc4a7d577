#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/host.hpp"
#include "core/update/events.hpp"

namespace brimvale::test {

/// A front end that records what the core asks of it, its events as the page would receive them.
/// Programs start and folders open on the desktop it is given: the system's unless a test gives it
/// a RecordingDesktop.
class RecordingHost : public Host {
public:
    RecordingHost() = default;
    explicit RecordingHost(Desktop& desktop) : Host(desktop) {}

    struct Event {
        std::string name;
        nlohmann::json payload;
        std::string payload_text;
    };

    void progress(const ProgressEvent& event) override {
        emit(progress_event, text(to_json(event)));
    }
    void log(const LogEvent& event) override { emit(log_event, text(to_json(event))); }

    /// Records an event as the page receives it: its name and its payload's JSON text.
    virtual void emit(std::string_view event, const std::string& payload_json) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), nlohmann::json::parse(payload_json), payload_json});
    }
    void request_exit(int status) override {
        std::lock_guard lock(mutex_);
        exit_status_ = status;
    }
    platform::Result<std::filesystem::path> resource_dir() const override { return resource_dir_; }
    platform::Result<std::filesystem::path> current_executable() const override {
        return executable_;
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> events_named(std::string_view name) const {
        std::vector<Event> out;
        for (auto& event : events()) {
            if (event.name == name) {
                out.push_back(event);
            }
        }
        return out;
    }
    /// Forgets the events recorded so far.
    void clear_events() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    std::optional<int> exit_status() const {
        std::lock_guard lock(mutex_);
        return exit_status_;
    }

    std::filesystem::path resource_dir_;
    std::filesystem::path executable_;

private:
    static std::string text(const nlohmann::ordered_json& payload) {
        return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::optional<int> exit_status_;
};

/// A recording host that can act on each progress event as it is emitted: to cancel a run or
/// change the disk at a chosen point of it.
class ProgressReactingHost : public RecordingHost {
public:
    std::function<void(const nlohmann::json&)> on_progress;
    void emit(std::string_view event, const std::string& payload_json) override {
        RecordingHost::emit(event, payload_json);
        if (on_progress && event == progress_event) {
            on_progress(nlohmann::json::parse(payload_json));
        }
    }
};

} // namespace brimvale::test
