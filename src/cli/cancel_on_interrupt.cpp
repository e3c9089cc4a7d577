/*
 * Bridges an interrupt flag, which a signal handler raises, to the application state's cancel
 * flag. A background thread polls the flag every 20 ms for as long as the object lives.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/cli.hpp"
#include "core/platform/console.hpp"

namespace brimvale::cli {

namespace {

constexpr std::chrono::milliseconds poll_interval{20};

} // namespace

struct CancelOnInterrupt::Watch {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::jthread thread;
};

CancelOnInterrupt::CancelOnInterrupt(AppState& state, std::atomic<bool>& interrupted)
    : watch_(std::make_unique<Watch>()) {
    platform::raise_flag_on_interrupt(interrupted);
    // A signal handler may only set a flag; this thread carries it to the application state.
    watch_->thread = std::jthread([this, &state, &interrupted](std::stop_token stop) {
        std::unique_lock lock(watch_->mutex);
        while (!stop.stop_requested()) {
            if (interrupted.load()) {
                // The cancel flag is raised again on every poll while the interrupt flag is set,
                // so an update run that lowers it at its start is still cancelled.
                state.raise_cancel();
            }
            // The predicate never holds, so this is a stop-aware sleep: it returns after the
            // interval, or at once when a stop is requested.
            watch_->wake.wait_for(lock, stop, poll_interval, [] { return false; });
        }
    });
}

CancelOnInterrupt::~CancelOnInterrupt() {
    // The stop is requested before the join so that it wakes the waiting thread at once, instead
    // of the destructor waiting out a poll.
    watch_->thread.request_stop();
    watch_->thread.join();
}

} // namespace brimvale::cli
