#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "shell/webkitgtk/gref.hpp"

namespace brimvale::shell {

/// A callback that any thread can ask the main loop to run. Requests made while a run is pending
/// share it; a pending run is cancelled when the object goes away, so it never runs late.
class MainLoopCall {
public:
    explicit MainLoopCall(std::function<void()> callback) : callback_(std::move(callback)) {}
    MainLoopCall(const MainLoopCall&) = delete;
    MainLoopCall& operator=(const MainLoopCall&) = delete;
    ~MainLoopCall();

    /// Any thread: runs the callback on the main loop after `delay`, unless a run is pending.
    void schedule(std::chrono::milliseconds delay = std::chrono::milliseconds(0));

private:
    static gboolean fire(gpointer self);

    std::function<void()> callback_;
    std::mutex mutex_;
    GRef<GSource> pending_;
};

} // namespace brimvale::shell
