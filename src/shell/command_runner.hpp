#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/app/app_state.hpp"
#include "core/app/host.hpp"
#include "shell/bridge.hpp"

namespace brimvale::shell {

/// Runs the page's asynchronous commands on worker threads and hands their replies back to the
/// main thread. Every worker is tracked until it is joined; none outlives the runner.
class CommandRunner {
public:
    /// `wake` is called on a worker whenever a reply is ready; it must make the main loop call
    /// take_finished() soon.
    explicit CommandRunner(std::function<void()> wake) : wake_(std::move(wake)) {}
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;
    /// Joins every worker still running.
    ~CommandRunner();

    /// Runs `work` on a worker thread of its own; its reply comes back under `id`. Throws
    /// std::system_error when no thread can be started.
    void start(std::uint64_t id, std::function<BridgeReply()> work);

    /// The replies that are ready, oldest first. Their workers have been joined.
    std::vector<std::pair<std::uint64_t, BridgeReply>> take_finished();

    /// Waits for every worker; replies not taken yet are dropped.
    void join_all();

    /// How many workers have not been joined yet.
    std::size_t running() const;

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::list<Worker> workers_;
    std::vector<std::pair<std::uint64_t, BridgeReply>> finished_;
};

/// Handles one command call of the page (the invoke channel's text). Synchronous commands, names
/// that are no command and calls that cannot be read are answered at once; asynchronous commands
/// start on `runner` and are answered later under `id` (nothing is returned).
std::optional<BridgeReply> handle_invocation(AppState& state, Host& host, CommandRunner& runner,
                                             std::string_view message, std::uint64_t id);

} // namespace brimvale::shell
