#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::shell {

/// Events on their way to the page. Any thread adds events; the window's main loop takes all
/// pending ones at once and hands them to the page in one script, at most once per interval, so
/// a flood of progress events costs the page one call per frame instead of one per event.
class EventQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct Event {
        std::string name;
        std::string payload_json;
    };

    explicit EventQueue(Clock::duration interval = std::chrono::milliseconds(16))
        : interval_(interval) {}

    /// Adds an event. Returns the delay after which the caller must deliver the queue, when no
    /// delivery is pending yet; nothing when one already is.
    std::optional<Clock::duration> push(std::string_view name, std::string payload_json,
                                        Clock::time_point now = Clock::now());

    /// Takes every pending event, oldest first, and ends the pending delivery.
    std::vector<Event> take(Clock::time_point now = Clock::now());

    /// `batch` as JSON text, an array of [name, payload JSON text] pairs in order: what every
    /// backend hands to the page, whether in a script or over a stream.
    static std::string batch_json(const std::vector<Event>& batch);

    /// The script that hands `batch` to the page's listeners in order.
    static std::string delivery_script(const std::vector<Event>& batch);

private:
    const Clock::duration interval_;
    std::mutex mutex_;
    std::vector<Event> pending_;
    bool scheduled_ = false;
    std::optional<Clock::time_point> last_delivery_;
};

} // namespace brimvale::shell
