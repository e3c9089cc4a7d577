#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/app_state.hpp"
#include "core/host.hpp"
#include "event_queue.hpp"

namespace brimvale::shell {

/// The launcher's one window: a web view showing the page built into the program, the bridge
/// that carries the page's command calls and the launcher's events, and the front end the core
/// sees as its Host.
class LauncherWindow final : public Host {
public:
    explicit LauncherWindow(AppState& state);
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;
    ~LauncherWindow() override;

    /// Creates the window, runs the setup step and starts loading the page.
    void open();

    /// Runs the main loop until the window closes or an exit is requested; returns the exit
    /// status.
    int run();

    /// Whether an asynchronous command is still working on another thread.
    bool has_running_commands() const { return running_commands_.load() > 0; }

    void emit(std::string_view event, const std::string& payload_json) override;
    void request_exit(int status) override;
    std::filesystem::path resource_dir() const override;
    std::filesystem::path current_executable() const override;
    void start_process(const std::filesystem::path& program,
                       const std::vector<std::string>& args) override;

private:
    struct PendingReply;

    void configure_web_context();
    void create_window();
    void handle_invoke(JSCValue* message, WebKitScriptMessageReply* reply);
    void handle_pick_folder(JSCValue* message, WebKitScriptMessageReply* reply);
    void finish_reply(PendingReply& pending);
    void deliver_events();
    void quit();

    static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_invoke(WebKitUserContentManager*, JSCValue* message,
                              WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_pick_folder(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self);
    static void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_quit_signal(gpointer self);

    AppState& state_;
    EventQueue events_;
    std::atomic<int> running_commands_{0};
    std::atomic<bool> exit_requested_{false};
    std::atomic<int> exit_status_{0};
    bool quitting_ = false;

    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::vector<guint> signal_sources_;
    std::mutex delivery_mutex_;
    GSource* delivery_ = nullptr; ///< the pending delivery of events, if any
};

} // namespace brimvale::shell
