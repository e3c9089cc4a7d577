/*
 * Runs the page's asynchronous commands on one thread per call and passes their replies back to
 * the main loop. start() records a Worker in a list and launches its thread. When the thread
 * finishes, it files its reply in `finished_` and marks its Worker done under the shared mutex,
 * then calls the wake callback. The main loop then calls take_finished(), which collects the
 * replies and joins the threads that are done. join_all() joins every thread, whether or not it is
 * done. handle_invocation() chooses between answering a call at once and starting it on the
 * runner.
 */
#include "shell/command_runner.hpp"

#include <string>
#include <system_error>

#include "core/app/commands.hpp"
#include "core/model/error.hpp"

namespace brimvale::shell {

CommandRunner::~CommandRunner() {
    join_all();
}

// The lock is held while the thread is created. A new thread therefore cannot file its reply until
// start() has returned and its Worker is fully in the list. The list's iterators stay valid while
// other workers are spliced out, so `slot` keeps pointing at this worker.
void CommandRunner::start(std::uint64_t id, std::function<BridgeReply()> work) {
    std::lock_guard lock(mutex_);
    auto& worker = workers_.emplace_back();
    auto slot = std::prev(workers_.end());
    try {
        worker.thread = std::thread([this, id, slot, work = std::move(work)] {
            BridgeReply reply = work();
            {
                std::lock_guard done_lock(mutex_);
                finished_.emplace_back(id, std::move(reply));
                slot->done = true;
            }
            // Called after the lock is released, so a wake that leads the main loop into
            // take_finished() does not wait on a mutex this thread still holds.
            wake_();
        });
    } catch (...) {
        // If the thread cannot start, its slot would hold a thread that cannot be joined. Calling
        // join() on such a thread throws, so the slot is removed before the error is passed on.
        workers_.erase(slot);
        throw;
    }
}

std::vector<std::pair<std::uint64_t, BridgeReply>> CommandRunner::take_finished() {
    std::list<Worker> ended;
    std::vector<std::pair<std::uint64_t, BridgeReply>> replies;
    {
        std::lock_guard lock(mutex_);
        replies = std::exchange(finished_, {});
        for (auto it = workers_.begin(); it != workers_.end();) {
            // The next iterator is taken before the splice, because after splice `it` belongs to
            // `ended` and advancing it would walk the wrong list.
            const auto next = std::next(it);
            if (it->done) {
                ended.splice(ended.end(), workers_, it);
            }
            it = next;
        }
    }
    // A finished worker has at most its wake call left to make.
    for (auto& worker : ended) {
        worker.thread.join();
    }
    return replies;
}

// Workers are moved out under the lock but joined without it, because each running worker needs
// the mutex to file its reply. Once every thread is joined no reply can arrive, so clearing
// `finished_` afterwards removes everything the joined workers left.
void CommandRunner::join_all() {
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        all.splice(all.end(), workers_);
    }
    for (auto& worker : all) {
        worker.thread.join();
    }
    std::lock_guard lock(mutex_);
    finished_.clear();
}

std::size_t CommandRunner::running() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

// The worker's lambda holds `state` and `host` by reference, so both must outlive the runner's
// workers. The command name and arguments are copied into strings so the worker does not rely on
// the caller's message text. Returning nothing means the reply arrives later through
// take_finished() under `id`.
std::optional<BridgeReply> handle_invocation(AppState& state, Host& host, CommandRunner& runner,
                                             std::string_view message, std::uint64_t id) {
    const auto call = parse_invocation(message);
    if (!call) {
        return BridgeReply{false, json_text("the call could not be read")};
    }
    if (command_kind(call->command) != CommandKind::Async) {
        // Synchronous commands, and names that are no command, are answered at once on the main
        // thread.
        return encode_reply(dispatch(state, host, call->command, call->args_json));
    }
    try {
        runner.start(id, [&state, &host, command = std::string(call->command),
                          args = std::string(call->args_json)] {
            return encode_reply(dispatch(state, host, command, args));
        });
    } catch (const std::system_error& e) {
        // A thread that fails to start is reported to the page as an ordinary error reply, in the
        // same JSON form as a LauncherError from a command.
        return BridgeReply{false, json_text(LauncherError::message(e.what()).to_json())};
    }
    return std::nullopt;
}

} // namespace brimvale::shell
