#include "shell/browser/browser_shell.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <future>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <httplib.h>

#include "core/model/error.hpp"
#include "core/platform/desktop.hpp"
#include "shell/bridge.hpp"
#include "shell/browser/access.hpp"
#include "shell/browser/folder_dialog.hpp"
#include "shell/browser/instance.hpp"
#include "shell/browser/page_api.hpp"
#include "shell/command_runner.hpp"
#include "shell/page_assets.hpp"
#include "shell/window_host.hpp"

namespace brimvale::shell {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the launcher waits for a page to listen again after the last one went (or, at
// start-up, for the browser to open the first).
constexpr auto unattended_limit = 30s;
// How often a quiet event stream carries a comment, so that a page that went is noticed.
constexpr auto stream_heartbeat = 5s;
// How often the main loop looks at the stop signal.
constexpr auto signal_poll = 250ms;
// Enough workers for the event streams of a few tabs, long-running commands and quick calls
// side by side.
constexpr std::size_t server_threads = 24;

// Set from a signal handler, which can touch nothing else: the main loop polls it.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int) {
    stop_signal = 1;
}

// One connected event stream: the batches not yet written to it.
struct Subscriber {
    std::list<std::string> pending;
};

class BrowserShell {
public:
    explicit BrowserShell(AppState& state)
        : state_(state), token_(make_access_token()),
          host_([this](EventQueue::Clock::duration delay) { schedule_delivery(delay); }),
          runner_([this] { wake(); }) {}
    BrowserShell(const BrowserShell&) = delete;
    BrowserShell& operator=(const BrowserShell&) = delete;
    ~BrowserShell() { stop(); }

    /// Binds a random loopback port and starts serving; returns the page's address.
    std::string start();
    /// Serves until the launcher should end; returns the exit status.
    int run();
    /// Stops serving, raises the cancel flag and joins every command.
    void stop();

    WindowHost& host() { return host_; }

private:
    httplib::Server::HandlerResponse route(const httplib::Request& request,
                                           httplib::Response& response);
    void serve_asset(const httplib::Request& request, httplib::Response& response) const;
    void serve_command(const httplib::Request& request, httplib::Response& response);
    void serve_events(httplib::Response& response);
    void serve_folder_dialog(const httplib::Request& request, httplib::Response& response);
    void schedule_delivery(EventQueue::Clock::duration delay);
    void deliver_events();
    void finish_commands();
    void wake();

    AppState& state_;
    const std::string token_;
    WindowHost host_;
    CommandRunner runner_;
    FolderDialog folder_dialog_;
    httplib::Server server_;
    std::thread listener_;
    std::uint16_t port_ = 0;

    std::mutex mutex_;
    std::condition_variable main_wake_;
    std::condition_variable stream_wake_;
    bool commands_finished_ = false;
    bool quit_ = false;
    bool stopping_ = false;
    std::optional<Clock::time_point> delivery_due_;
    std::list<std::shared_ptr<Subscriber>> subscribers_;
    Clock::time_point unattended_since_ = Clock::now();
    std::uint64_t next_call_ = 0;
    std::map<std::uint64_t, std::promise<BridgeReply>> waiting_;
};

void set_page_headers(httplib::Response& response) {
    response.set_header("Content-Security-Policy", std::string(content_security_policy));
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    response.set_header("Referrer-Policy", "no-referrer");
}

void refuse(httplib::Response& response, int status, const char* text) {
    response.status = status;
    response.set_content(text, "text/plain");
}

std::string BrowserShell::start() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(server_threads); };
    server_.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            return route(request, response);
        });
    // The routes that read a body: the server reads it only for a request its pre-routing
    // judgement has let through, and hands it to these.
    server_.Post(R"(/api/command/[^/]+)",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     serve_command(request, response);
                 });
    server_.Post("/api/pick-folder",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     serve_folder_dialog(request, response);
                 });
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw LauncherError::message("cannot listen on 127.0.0.1");
    }
    port_ = static_cast<std::uint16_t>(port);
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    return "http://127.0.0.1:" + std::to_string(port_) + "/#" + token_;
}

httplib::Server::HandlerResponse BrowserShell::route(const httplib::Request& request,
                                                     httplib::Response& response) {
    using Handled = httplib::Server::HandlerResponse;
    const auto header = [&request](const char* name) {
        return request.has_header(name) ? request.get_header_value(name) : std::string();
    };
    const std::string host = header("Host");
    const std::string origin = header("Origin");
    const std::string token = header("X-Brimvale-Token");
    const Access access =
        judge_request({request.method, request.path, host, request.has_header("Origin"), origin,
                       request.has_header("X-Brimvale-Token"), token},
                      port_, token_);
    switch (access.status) {
    case 0:
        break;
    case 403:
        refuse(response, 403, "forbidden");
        return Handled::Handled;
    case 405:
        refuse(response, 405, "method not allowed");
        return Handled::Handled;
    default:
        refuse(response, 404, "not found");
        return Handled::Handled;
    }
    switch (access.route) {
    case Route::asset:
        serve_asset(request, response);
        return Handled::Handled;
    case Route::events:
        serve_events(response);
        return Handled::Handled;
    case Route::command:
    case Route::folder:
        // Their bodies are read after this judgement, for their POST handlers.
        break;
    }
    return Handled::Unhandled;
}

void BrowserShell::serve_asset(const httplib::Request& request, httplib::Response& response) const {
    const std::string path = request.path == "/" ? "/index.html" : request.path;
    set_page_headers(response);
    if (path == browser_api_path) {
        response.set_content(std::string(browser_api_script()), "text/javascript");
        return;
    }
    const PageAsset* asset = find_page_asset(path);
    const auto type = asset != nullptr ? content_type_for(asset->path) : std::nullopt;
    if (asset == nullptr || !type) {
        return refuse(response, 404, "not found");
    }
    try {
        std::string body = decompress(*asset);
        if (path == "/index.html") {
            body = with_browser_api(std::move(body));
        }
        response.set_content(std::move(body), std::string(*type));
    } catch (const std::exception& e) {
        refuse(response, 500, e.what());
    }
}

void BrowserShell::serve_command(const httplib::Request& request, httplib::Response& response) {
    const std::string message = std::string(command_of(request.path)) + "\n" +
                                (request.body.empty() ? std::string("{}") : request.body);
    std::uint64_t id = 0;
    std::future<BridgeReply> later;
    {
        // The promise exists before the call starts, so its answer always finds it. A call that
        // comes while the launcher closes is not started.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return refuse(response, 503, "the launcher is closing");
        }
        id = next_call_++;
        later = waiting_[id].get_future();
    }
    // Not under the lock: a command may post events, which takes it.
    auto answer = handle_invocation(state_, host_, runner_, message, id);
    if (answer) {
        std::lock_guard lock(mutex_);
        waiting_.erase(id);
    } else {
        answer = later.get();
    }
    response.status = answer->ok ? 200 : 422;
    response.set_header("Cache-Control", "no-store");
    response.set_content(answer->json, "application/json");
    if (host_.exit_request()) {
        // The answer is written before the server stops: a stop lets running requests finish.
        std::lock_guard lock(mutex_);
        quit_ = true;
        main_wake_.notify_all();
    }
}

void BrowserShell::serve_events(httplib::Response& response) {
    auto subscriber = std::make_shared<Subscriber>();
    {
        std::lock_guard lock(mutex_);
        subscribers_.push_back(subscriber);
    }
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, subscriber](std::size_t, httplib::DataSink& sink) {
            std::string text;
            {
                std::unique_lock lock(mutex_);
                stream_wake_.wait_for(lock, stream_heartbeat,
                                      [&] { return stopping_ || !subscriber->pending.empty(); });
                if (stopping_) {
                    return false;
                }
                for (const auto& batch : subscriber->pending) {
                    text += "data: " + batch + "\n\n";
                }
                subscriber->pending.clear();
            }
            if (text.empty()) {
                text = ": still here\n\n";
            }
            return sink.write(text.data(), text.size());
        },
        [this, subscriber](bool) {
            std::lock_guard lock(mutex_);
            subscribers_.remove(subscriber);
            if (subscribers_.empty()) {
                unattended_since_ = Clock::now();
            }
            main_wake_.notify_all();
        });
}

void BrowserShell::serve_folder_dialog(const httplib::Request& request,
                                       httplib::Response& response) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return refuse(response, 503, "the launcher is closing");
        }
    }
    // The request waits for the player's answer; a launcher that closes meanwhile closes the
    // dialog, which answers as a cancel.
    const auto choice = folder_dialog_.choose(picker_start_dir(request.body));
    response.set_header("Cache-Control", "no-store");
    if (const auto* chosen = std::get_if<std::optional<std::filesystem::path>>(&choice)) {
        response.set_content(picker_reply(*chosen), "application/json");
        return;
    }
    response.status = 422;
    response.set_content(json_text(std::get<FolderDialogRefusal>(choice).message),
                         "application/json");
}

void BrowserShell::schedule_delivery(EventQueue::Clock::duration delay) {
    std::lock_guard lock(mutex_);
    const auto due = Clock::now() + delay;
    if (!delivery_due_ || due < *delivery_due_) {
        delivery_due_ = due;
    }
    main_wake_.notify_all();
}

void BrowserShell::wake() {
    std::lock_guard lock(mutex_);
    commands_finished_ = true;
    main_wake_.notify_all();
}

void BrowserShell::deliver_events() {
    const auto batch = host_.take_event_batch();
    if (!batch) {
        return;
    }
    // Every page that listens gets every batch; with none, events go nowhere, as they do before
    // a window's page has loaded.
    std::lock_guard lock(mutex_);
    for (const auto& subscriber : subscribers_) {
        subscriber->pending.push_back(*batch);
    }
    stream_wake_.notify_all();
}

void BrowserShell::finish_commands() {
    for (auto& [id, answer] : runner_.take_finished()) {
        std::lock_guard lock(mutex_);
        const auto it = waiting_.find(id);
        if (it != waiting_.end()) {
            it->second.set_value(std::move(answer));
            waiting_.erase(it);
        }
    }
}

int BrowserShell::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = Clock::now();
        if (quit_ || stop_signal != 0 ||
            (subscribers_.empty() && now - unattended_since_ >= unattended_limit)) {
            break;
        }
        if (delivery_due_ && now >= *delivery_due_) {
            delivery_due_.reset();
            lock.unlock();
            deliver_events();
            lock.lock();
            continue;
        }
        if (commands_finished_) {
            commands_finished_ = false;
            lock.unlock();
            finish_commands();
            lock.lock();
            continue;
        }
        auto until = now + signal_poll;
        if (delivery_due_ && *delivery_due_ < until) {
            until = *delivery_due_;
        }
        main_wake_.wait_until(lock, until);
    }
    return host_.exit_request().value_or(0);
}

void BrowserShell::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        stream_wake_.notify_all();
    }
    folder_dialog_.dismiss();
    // The process is ending: a running update stops at its next check and keeps its partial
    // download in the cache for a later run. Calls waiting for one get no answer.
    state_.raise_cancel();
    runner_.join_all();
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, promise] : waiting_) {
            promise.set_value(BridgeReply{false, json_text("the launcher is closing")});
        }
        waiting_.clear();
    }
    server_.stop();
    if (listener_.joinable()) {
        listener_.join();
    }
}

void show_address(const std::string& url, bool open_browser) {
    if (open_browser) {
        const auto opened = platform::open_in_browser(url);
        if (opened) {
            return;
        }
        std::cerr << "cannot open the browser: " << opened.error().detail
                  << "; open this address instead:\n";
    }
    std::cout << url << std::endl;
}

// The arguments that bring a self-update's new build back as this shell. It is started while this
// one still serves, waits for it to end (after_self_update) and then serves at an address of its
// own, which it opens in the player's browser once, or prints on the standard output it shares
// with this one when this one was started with --no-open.
std::vector<std::string> shell_arguments(const BrowserOptions& options) {
    std::vector<std::string> arguments{"--browser"};
    if (!options.open_browser) {
        arguments.emplace_back("--no-open");
    }
    return arguments;
}

} // namespace

int run_browser(AppState& state, const LauncherHooks& hooks, const BrowserOptions& options) {
    auto instance = ShellInstance::claim(state.data_dir());
    for (const auto deadline = Clock::now() + unattended_limit;
         !instance && options.after_self_update && Clock::now() < deadline;) {
        std::this_thread::sleep_for(100ms);
        instance = ShellInstance::claim(state.data_dir());
    }
    if (!instance) {
        const auto url = running_instance_url(state.data_dir());
        if (!url) {
            throw LauncherError::message("another launcher is starting for this data folder");
        }
        show_address(*url, options.open_browser);
        return 0;
    }

    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    BrowserShell shell(state);
    shell.host().keep_on_relaunch(shell_arguments(options));
    const std::string url = shell.start();
    instance->publish(url);
    show_address(url, options.open_browser);
    if (hooks.opened) {
        hooks.opened(shell.host());
    }
    const int status = shell.run();
    if (hooks.closing) {
        hooks.closing();
    }
    instance->withdraw();
    shell.stop();
    return status;
}

} // namespace brimvale::shell
