#include "shell/close_request.hpp"

#include "shell/event_queue.hpp"

namespace brimvale::shell {

void ClosePolicy::page_loaded(bool loaded) {
    loaded_ = loaded;
    // A page that reloads has forgotten the request it was given.
    unanswered_ = false;
}

ClosePolicy::Action ClosePolicy::requested() {
    if (!loaded_ || unanswered_) {
        return Action::close;
    }
    unanswered_ = true;
    return Action::forward;
}

ClosePolicy::Action ClosePolicy::answered(bool taken) {
    if (!unanswered_) {
        return Action::wait; // the window is closing already, or the page reloaded meanwhile
    }
    unanswered_ = false;
    return taken ? Action::wait : Action::close;
}

ClosePolicy::Action ClosePolicy::timed_out() {
    return unanswered_ ? Action::close : Action::wait;
}

std::string close_request_script() {
    return EventQueue::delivery_script({{std::string(close_requested_event), "null"}});
}

bool finishes_update(std::string_view command, const BridgeReply& reply) {
    return reply.ok && command == "apply_update";
}

std::string update_ready_text(std::string_view version) {
    return version.empty() ? std::string("Brimvale is ready to play")
                           : "Brimvale " + std::string(version) + " is ready to play";
}

} // namespace brimvale::shell
