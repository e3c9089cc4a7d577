/*
 * Implements the one-pending-run rule: under the mutex, schedule attaches at most one timeout
 * source to the default main context, and fire clears that slot before it runs the callback.
 */
#include "shell/webkitgtk/main_loop_call.hpp"

namespace brimvale::shell {

MainLoopCall::~MainLoopCall() {
    std::lock_guard lock(mutex_);
    if (pending_) {
        g_source_destroy(pending_.get());
    }
}

void MainLoopCall::schedule(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    if (pending_) {
        return;
    }
    // A delay of 0 still goes through a timeout source, so the callback runs on a later loop turn
    // and never inside schedule.
    pending_ = GRef<GSource>::adopt(g_timeout_source_new(static_cast<guint>(delay.count())));
    g_source_set_callback(pending_.get(), &MainLoopCall::fire, this, nullptr);
    g_source_attach(pending_.get(), nullptr);
}

gboolean MainLoopCall::fire(gpointer self) {
    auto& call = *static_cast<MainLoopCall*>(self);
    {
        // Requests from now on need a run of their own.
        std::lock_guard lock(call.mutex_);
        call.pending_.reset();
    }
    call.callback_();
    return G_SOURCE_REMOVE;
}

} // namespace brimvale::shell
