#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/app/app_state.hpp"
#include "shell/close_request.hpp"
#include "shell/command_runner.hpp"
#include "shell/webkitgtk/gref.hpp"
#include "shell/webkitgtk/main_loop_call.hpp"
#include "shell/window_host.hpp"

namespace brimvale::shell {

/// The launcher's one window in WebKitGTK: a GTK window around a web view that shows the page
/// built into the program, the page's message handlers, the folder picker and the main loop.
/// Its close button asks the page first (ClosePolicy), and a finished update is announced when
/// the window is not in front. It owns every object it creates; commands still running when it
/// closes are joined.
class LauncherWindow {
public:
    explicit LauncherWindow(AppState& state);
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;
    ~LauncherWindow();

    /// Creates the window and starts loading the page.
    void open();

    /// Runs the main loop until the window closes or an exit is requested; returns the exit
    /// status.
    int run();

    /// Takes the window off the screen, raises the cancel flag so a running update stops at its
    /// next check, and waits for every command still running.
    void close();

    WindowHost& host() { return host_; }

private:
    // A page call waiting for its answer.
    struct PendingReply {
        GRef<WebKitScriptMessageReply> reply;
        GRef<JSCContext> context;
        std::string command;
    };

    void configure_web_context();
    void create_window();
    void handle_invoke(JSCValue* message, WebKitScriptMessageReply* reply);
    void handle_pick_folder(JSCValue* message, WebKitScriptMessageReply* reply);
    void finish_reply(const PendingReply& pending, const BridgeReply& answer);
    void finish_commands();
    void deliver_events();
    void quit();
    void forward_close_request();
    void stop_close_timer();
    void update_finished();
    void notify(const std::string& text);

    static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_invoke(WebKitUserContentManager*, JSCValue* message,
                              WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_pick_folder(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self);
    static void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_quit_signal(gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_close_delivered(GObject* view, GAsyncResult* result, gpointer self);
    static gboolean on_close_timeout(gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static void on_activate(GApplication*, gpointer self);

    AppState& state_;
    // The main loop's calls come first: the host and the workers use them until they are gone.
    MainLoopCall delivery_;
    MainLoopCall completion_;
    WindowHost host_;
    CommandRunner runner_;
    std::uint64_t next_call_ = 0;
    bool quitting_ = false;
    bool closed_ = false; // the window has been destroyed
    ClosePolicy close_policy_;
    guint close_timer_ = 0;
    // Cancelled when the window goes, so that a delivery still on its way never reaches it.
    GRef<GCancellable> close_cancellable_;
    // Made the first time a notification is sent: a window that never sends one needs none.
    GRef<GApplication> notifier_;

    GRef<WebKitWebContext> context_;
    GRef<WebKitUserContentManager> content_;
    GRef<GtkWidget> window_;
    GRef<WebKitWebView> view_;
    std::vector<guint> signal_sources_;
    std::map<std::uint64_t, PendingReply> waiting_;
    std::map<GtkNativeDialog*, std::pair<GRef<GtkFileChooserNative>, PendingReply>> pickers_;
};

} // namespace brimvale::shell
