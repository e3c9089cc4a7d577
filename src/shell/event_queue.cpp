#include "shell/event_queue.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace brimvale::shell {

std::optional<EventQueue::Clock::duration>
EventQueue::push(std::string_view name, std::string payload_json, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    pending_.push_back({std::string(name), std::move(payload_json)});
    if (scheduled_) {
        return std::nullopt;
    }
    scheduled_ = true;
    if (!last_delivery_ || now >= *last_delivery_ + interval_) {
        return Clock::duration::zero();
    }
    return *last_delivery_ + interval_ - now;
}

std::vector<EventQueue::Event> EventQueue::take(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    last_delivery_ = now;
    return std::exchange(pending_, {});
}

std::string EventQueue::batch_json(const std::vector<Event>& batch) {
    // Payloads travel as JSON strings that the page parses one by one, so a payload that is not
    // valid JSON cannot break the delivery that carries the others.
    nlohmann::json events = nlohmann::json::array();
    for (const auto& event : batch) {
        events.push_back(nlohmann::json::array({event.name, event.payload_json}));
    }
    return events.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EventQueue::delivery_script(const std::vector<Event>& batch) {
    return "window.__brimvaleDeliver(" + batch_json(batch) + ");";
}

} // namespace brimvale::shell
