#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace brimvale::test {

/// Starts a bound `server` listening on a thread of its own and returns once it accepts
/// connections. cpp-httplib's stop() does nothing before the listener runs, so a server stopped
/// too early would leave its thread blocked in accept() for ever; a listener that never starts is
/// a loud failure instead.
inline std::thread listen_in_background(httplib::Server& server) {
    std::thread listener([&server] { server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return listener;
}

/// Runs a cpp-httplib server on 127.0.0.1 at a port the system picks, on its own thread, until
/// the object goes away. (It has no lifetime of its own: a test that takes long on a busy machine
/// keeps its server, and CTest's limit ends a test that hangs.)
class LocalServer {
public:
    explicit LocalServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
        server_->set_read_timeout(std::chrono::seconds(5));
        // A client that reads a large body slowly on a busy machine (or under Wine) must not
        // lose the rest of it to the server's patience: no test relies on this timeout.
        server_->set_write_timeout(std::chrono::seconds(30));
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            std::abort();
        }
        listener_ = listen_in_background(*server_);
    }

    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    ~LocalServer() {
        server_->stop();
        listener_.join();
    }

    int port() const { return port_; }
    /// "http://127.0.0.1:PORT" (or https for a TLS server).
    std::string origin(std::string_view scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread listener_;
};

} // namespace brimvale::test
