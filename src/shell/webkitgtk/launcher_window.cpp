/*
 * Builds and drives the launcher's GTK window around a WebKit view. open() sets up an ephemeral
 * web context that serves the built-in page over its own scheme, injects the page API and
 * registers two message channels that carry replies, then creates the window and view and starts
 * loading. run() spins gtk_main until quit() is reached through window destruction, a Unix signal,
 * an agreed close or an exit request. A page call either answers at once or waits in waiting_
 * under its call id until the runner's completion callback hands the answer back on the main
 * thread. The destructor releases things in a set order: workers are joined and handlers pointing
 * at this are disconnected before the GTK objects go.
 */
#include "shell/webkitgtk/launcher_window.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include <glib-unix.h>

#include "core/app/state_view.hpp"
#include "core/model/error.hpp"
#include "shell/navigation.hpp"
#include "shell/webkitgtk/page_api.hpp"
#include "shell/webkitgtk/page_scheme.hpp"
#include "shell/window.hpp"
#include "shell/window_icon.hpp"

namespace brimvale::shell {

namespace {

// Serves both as the GLib program name and as the id of the application that sends notifications.
constexpr const char* app_id = "net.brimvale.launcher";
// The size the window opens at; the user may shrink it only down to the minimums below.
constexpr int window_width = 1080;
constexpr int window_height = 660;
constexpr int min_width = 940;
constexpr int min_height = 600;
// The page's darkest ink, behind the page while it loads, so the window never flashes white.
constexpr GdkRGBA background = {7.0 / 255.0, 17.0 / 255.0, 22.0 / 255.0, 1.0};
// The same colour as `background` written in hex, painted on the GTK window itself.
constexpr const char* background_css = "window { background-color: #071116; }";

// The web inspector is a tool for whoever works on the page: development builds offer it in the
// context menu, release builds never do. The launcher reads no environment variables of its own.
#ifdef NDEBUG
constexpr bool developer_extras = false;
#else
constexpr bool developer_extras = true;
#endif

// A success reaches the page as a JS string holding JSON, which the page API parses. A failure
// becomes a rejection whose message is the JSON text, since a rejection carries only text.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const BridgeReply& answer) {
    if (answer.ok) {
        const auto value =
            GRef<JSCValue>::adopt(jsc_value_new_string(context, answer.json.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
    } else {
        webkit_script_message_reply_return_error_message(reply, answer.json.c_str());
    }
}

// A message that is not a string gives empty text. The copy WebKit returns is freed with g_free
// through the unique_ptr.
std::string message_text(JSCValue* message) {
    if (!jsc_value_is_string(message)) {
        return {};
    }
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(message), g_free);
    return text ? std::string(text.get()) : std::string();
}

void open_in_default_handler(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        // The page offers no feedback for links; the desktop's reason goes to the terminal.
        g_warning("could not open %s: %s", uri, error != nullptr ? error->message : "unknown");
        g_clear_error(&error);
    }
}

// Adds a reference before wrapping, for objects borrowed from GTK or WebKit that the launcher must
// keep alive. GRef::adopt on its own takes over a reference the caller already owns.
template <typename T> GRef<T> take_reference(T* object) {
    return GRef<T>::adopt(static_cast<T*>(g_object_ref(object)));
}

} // namespace

// The lambdas route work to the main loop. A host event delay becomes a delivery_ run rounded up
// to whole milliseconds, so 1.2 ms waits 2 ms and never fires early. The runner's finish signal
// becomes a completion_ run that collects the answers.
LauncherWindow::LauncherWindow(AppState& state)
    : state_(state), delivery_([this] { deliver_events(); }),
      completion_([this] { finish_commands(); }), host_([this](EventQueue::Clock::duration delay) {
          delivery_.schedule(std::chrono::ceil<std::chrono::milliseconds>(delay));
      }),
      runner_([this] { completion_.schedule(); }),
      close_cancellable_(GRef<GCancellable>::adopt(g_cancellable_new())) {}

// Worker threads are joined first so no command schedules a completion afterwards. Cancelling
// close_cancellable_ makes a close-request evaluation still in flight return without touching this
// object. The timer, signal sources and pickers go next, and handlers bound to this are
// disconnected before the GRef members let go. The window is destroyed here only if GTK has not
// already done so.
LauncherWindow::~LauncherWindow() {
    runner_.join_all();
    g_cancellable_cancel(close_cancellable_.get());
    stop_close_timer();
    if (notifier_) {
        g_signal_handlers_disconnect_by_data(notifier_.get(), this);
    }
    for (const guint source : signal_sources_) {
        g_source_remove(source);
    }
    for (auto& [dialog, picker] : pickers_) {
        g_signal_handlers_disconnect_by_data(dialog, this);
        gtk_native_dialog_destroy(dialog);
    }
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_.get(), this);
    }
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_.get(), this);
        if (!closed_) {
            gtk_widget_destroy(window_.get());
        }
    }
    if (content_) {
        g_signal_handlers_disconnect_by_data(content_.get(), this);
    }
}

// The context must exist first because the view is created with it and its content manager.
// Loading starts last, so the scheme handler and the injected script are already in place.
void LauncherWindow::open() {
    configure_web_context();
    create_window();
    webkit_web_view_load_uri(view_.get(), page_start_uri);
}

void LauncherWindow::configure_web_context() {
    // The page keeps nothing between runs: no cache, storage or cookies on disk.
    context_ = GRef<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    // The document-viewer model keeps WebKit's caching to a minimum; the page comes from inside
    // the program.
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The page's process runs in WebKit's bubblewrap sandbox (off by default in this API).
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    // Every request under page_scheme is answered by serve_page_request from assets built into the
    // program.
    webkit_web_context_register_uri_scheme(context_.get(), page_scheme,
                                           &LauncherWindow::on_page_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    // Marking the scheme secure gives the page a secure context, as if it were served over HTTPS.
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);

    content_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // The page API exists before the page's module runs; the policy does not apply to it.
    const auto script = GRef<WebKitUserScript>::adopt(webkit_user_script_new(
        std::string(page_api_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content_.get(), script.get());

    // Registering with reply makes the page's postMessage return a promise that send_reply
    // settles. A null world name means the page's main world.
    for (const char* channel : {invoke_channel, pick_folder_channel}) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                               channel, nullptr);
    }
    // The signal is detailed by channel name, so each handler receives only its own channel's
    // messages.
    g_signal_connect(content_.get(),
                     (std::string("script-message-with-reply-received::") + invoke_channel).c_str(),
                     G_CALLBACK(&LauncherWindow::on_invoke), this);
    g_signal_connect(
        content_.get(),
        (std::string("script-message-with-reply-received::") + pick_folder_channel).c_str(),
        G_CALLBACK(&LauncherWindow::on_pick_folder), this);
}

void LauncherWindow::create_window() {
    // GTK owns a toplevel window; the launcher keeps a reference of its own until it lets go.
    window_ = take_reference(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = GTK_WINDOW(window_.get());
    gtk_window_set_title(window, "Brimvale");
    gtk_window_set_default_size(window, window_width, window_height);
    GdkGeometry limits{};
    limits.min_width = min_width;
    limits.min_height = min_height;
    // Only GDK_HINT_MIN_SIZE is passed, so the other fields of the zeroed struct are ignored.
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, TRUE);

    const auto css = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), background_css, -1, nullptr);
    // The provider is attached to the window's own style context, not the screen, so it colours
    // this window and nothing else.
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_.get()),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    const auto icon_bytes = window_icon_rgba();
    // g_bytes_new_static does not copy, so it relies on window_icon_rgba returning storage that
    // lives for the whole program.
    const auto icon_data =
        GRef<GBytes>::adopt(g_bytes_new_static(icon_bytes.data(), icon_bytes.size()));
    // The bytes are read as 8-bit RGB with alpha, a square of window_icon_size pixels at 4 bytes
    // each; a 64-pixel icon would have a 256-byte row stride.
    const auto icon = GRef<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(icon_data.get(), GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size,
                                  window_icon_size, window_icon_size * 4));
    gtk_window_set_icon(window, icon.get());

    const auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), developer_extras);
    // Scripts may not open windows by themselves, and on_decide_policy also refuses every
    // new-window request.
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    // A new web view is floating: sinking it makes the launcher's reference its own.
    view_ = GRef<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                     content_.get(), "settings", settings.get(), nullptr))));
    webkit_web_view_set_background_color(view_.get(), &background);
    // decide-policy keeps the view on the built-in page. load-changed tells the close policy
    // whether a loaded page is there to ask.
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&LauncherWindow::on_decide_policy),
                     this);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&LauncherWindow::on_load_changed),
                     this);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_.get()));
    // destroy marks the window gone and ends the main loop; delete-event lets the close policy
    // intercept the close button.
    g_signal_connect(window_.get(), "destroy", G_CALLBACK(&LauncherWindow::on_destroy), this);
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(&LauncherWindow::on_delete), this);
    g_signal_connect(window_.get(), "focus-in-event", G_CALLBACK(&LauncherWindow::on_focus_in),
                     this);
    // g_unix_signal_add runs the handler on the main loop, not in signal context. The source ids
    // are kept so the destructor can remove them.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        signal_sources_.push_back(g_unix_signal_add(signal, &LauncherWindow::on_quit_signal, this));
    }

    // The view takes focus so keyboard input reaches the page without a click.
    gtk_widget_show_all(window_.get());
    gtk_window_present(window);
    gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
}

// If quit() ran before the loop started, for example on an early signal, the loop is skipped,
// because that quit had no loop to end. The status is the exit code requested through the host, or
// 0.
int LauncherWindow::run() {
    if (!quitting_) {
        gtk_main();
    }
    return host_.exit_request().value_or(0);
}

// Hiding rather than destroying keeps the widgets alive for the destructor; a window GTK already
// destroyed (closed_) is left alone.
void LauncherWindow::close() {
    if (window_ && !closed_) {
        gtk_widget_hide(window_.get());
    }
    // The process is ending: a running update stops at its next check and keeps its partial
    // download in the cache for a later run.
    state_.raise_cancel();
    // Joining here lets every command finish while this object and state_ are still intact.
    runner_.join_all();
}

// quitting_ makes this run once. Destroy, signals, the close policy and exit requests may all call
// it, but gtk_main_quit is called only once, matching the single gtk_main in run().
void LauncherWindow::quit() {
    if (!quitting_) {
        quitting_ = true;
        gtk_main_quit();
    }
}

// closed_ keeps later code away from the destroyed widget: the destructor skips
// gtk_widget_destroy, and update_finished and deliver_events return early.
void LauncherWindow::on_destroy(GtkWidget*, gpointer self) {
    auto& window = *static_cast<LauncherWindow*>(self);
    window.closed_ = true;
    window.quit();
}

// G_SOURCE_CONTINUE keeps the source registered so the destructor's g_source_remove finds it. A
// repeated signal just calls quit() again, which does nothing.
gboolean LauncherWindow::on_quit_signal(gpointer self) {
    static_cast<LauncherWindow*>(self)->quit();
    return G_SOURCE_CONTINUE;
}

// Returning TRUE stops GTK from destroying the window. forward asks the page and keeps the window;
// wait swallows the click without asking again; close falls through to GTK's default destruction.
gboolean LauncherWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto& window = *static_cast<LauncherWindow*>(self);
    switch (window.close_policy_.requested()) {
    case ClosePolicy::Action::forward:
        window.forward_close_request();
        return TRUE;
    case ClosePolicy::Action::wait:
        return TRUE;
    case ClosePolicy::Action::close:
        break;
    }
    return FALSE; // GTK destroys the window, which ends the launcher
}

// The policy learns whether a page is fully loaded: false at each load start and true at finish.
// Redirected and committed events change nothing.
void LauncherWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto& window = *static_cast<LauncherWindow*>(self);
    if (event == WEBKIT_LOAD_STARTED) {
        window.close_policy_.page_loaded(false);
    } else if (event == WEBKIT_LOAD_FINISHED) {
        window.close_policy_.page_loaded(true);
    }
}

// The script's result is the count of listeners that ran, read in on_close_delivered. The timer
// makes the policy hear timed_out if no answer arrives within close_answer_timeout.
void LauncherWindow::forward_close_request() {
    // Not through the event queue: the count of listeners that ran comes back from this script.
    const std::string script = close_request_script();
    webkit_web_view_evaluate_javascript(
        view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        close_cancellable_.get(), &LauncherWindow::on_close_delivered, this);
    // Any earlier timer is removed first, so only one runs and close_timer_ names it.
    stop_close_timer();
    close_timer_ = g_timeout_add_seconds(static_cast<guint>(close_answer_timeout.count()),
                                         &LauncherWindow::on_close_timeout, this);
}

// The cancellation check comes before self is used, because the destructor cancels
// close_cancellable_ and this callback may then run after the window object is gone.
void LauncherWindow::on_close_delivered(GObject* view, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    const auto value = GRef<JSCValue>::adopt(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error));
    const bool gone = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (gone) {
        return; // the window no longer exists
    }
    auto& window = *static_cast<LauncherWindow*>(self);
    // Only a number above zero counts as taken. An error, a non-number, or 0 when no close
    // listener ran counts as not taken.
    const bool taken =
        value && jsc_value_is_number(value.get()) && jsc_value_to_int32(value.get()) > 0;
    // The answer has arrived, so the timeout must not deliver a second verdict.
    window.stop_close_timer();
    if (window.close_policy_.answered(taken) == ClosePolicy::Action::close) {
        window.quit();
    }
}

gboolean LauncherWindow::on_close_timeout(gpointer self) {
    auto& window = *static_cast<LauncherWindow*>(self);
    // Zeroed first because returning G_SOURCE_REMOVE removes the source, and stop_close_timer must
    // not remove it again.
    window.close_timer_ = 0;
    if (window.close_policy_.timed_out() == ClosePolicy::Action::close) {
        window.quit();
    }
    return G_SOURCE_REMOVE;
}

void LauncherWindow::stop_close_timer() {
    if (close_timer_ != 0) {
        g_source_remove(close_timer_);
        close_timer_ = 0;
    }
}

// Focus clears the urgency hint that update_finished sets; FALSE lets GTK continue its own
// handling.
gboolean LauncherWindow::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    return FALSE;
}

// Runs on the main thread from finish_commands once an update command's answer has been sent.
void LauncherWindow::update_finished() {
    if (closed_ || !window_) {
        return;
    }
    GtkWindow* window = GTK_WINDOW(window_.get());
    // A player who watches the window sees the page; one who went elsewhere is told.
    if (gtk_window_is_active(window)) {
        return;
    }
    gtk_window_set_urgency_hint(window, TRUE);
    // The text names the installed version read from the current state.
    notify(update_ready_text(build_state_view(state_).installed_version));
}

// The GApplication exists only to send notifications, and NON_UNIQUE keeps a second launcher from
// being refused. A failed registration is logged and leaves notifier_ empty, so the next call
// tries again.
void LauncherWindow::notify(const std::string& text) {
    if (!notifier_) {
        auto application =
            GRef<GApplication>::adopt(g_application_new(app_id, G_APPLICATION_NON_UNIQUE));
        GError* error = nullptr;
        if (!g_application_register(application.get(), nullptr, &error)) {
            g_warning("cannot send notifications: %s", error != nullptr ? error->message : "");
            g_clear_error(&error);
            return;
        }
        // A click on the notification activates the application: the window comes to the front.
        g_signal_connect(application.get(), "activate", G_CALLBACK(&LauncherWindow::on_activate),
                         this);
        notifier_ = std::move(application);
    }
    // Every notification service is reached over the session bus; without one there is no
    // desktop to tell, and the urgency hint has to do.
    if (g_application_get_dbus_connection(notifier_.get()) == nullptr) {
        return;
    }
    const auto notification = GRef<GNotification>::adopt(g_notification_new(text.c_str()));
    // A fixed notification id makes a new update notice replace one still shown instead of
    // stacking.
    g_application_send_notification(notifier_.get(), "update-ready", notification.get());
}

void LauncherWindow::on_activate(GApplication*, gpointer self) {
    auto& window = *static_cast<LauncherWindow*>(self);
    if (!window.closed_ && window.window_) {
        gtk_window_present(GTK_WINDOW(window.window_.get()));
    }
}

// A scheme request needs no window state, so serve_page_request does the work.
void LauncherWindow::on_page_request(WebKitURISchemeRequest* request, gpointer) {
    serve_page_request(request);
}

// Returning TRUE tells WebKit the reply will be given, possibly later, by this handler.
gboolean LauncherWindow::on_invoke(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<LauncherWindow*>(self)->handle_invoke(message, reply);
    return TRUE;
}

// The reply and the JS context are referenced so they outlive the signal emission. The command
// name is kept to recognise, once the answer arrives, a command that finished an update.
// handle_invocation either answers at once or starts the command on the runner under this id and
// returns nothing.
void LauncherWindow::handle_invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
    const std::string text = message_text(message);
    const auto call = parse_invocation(text);
    PendingReply pending{
        GRef<WebKitScriptMessageReply>::adopt(webkit_script_message_reply_ref(reply)),
        take_reference(jsc_value_get_context(message)),
        call ? std::string(call->command) : std::string()};
    // Ids rise from 0 per window; a worker's answer is matched to its waiting_ entry by this id.
    const std::uint64_t id = next_call_++;
    const auto answer = handle_invocation(state_, host_, runner_, text, id);
    if (answer) {
        finish_reply(pending, *answer);
        return;
    }
    // An asynchronous command: its answer comes back to the main thread, where the page's
    // objects live.
    waiting_.emplace(id, std::move(pending));
}

// Runs on the main loop through completion_. An answer whose id has no waiting entry is skipped,
// and each entry is moved out and erased before its reply is sent.
void LauncherWindow::finish_commands() {
    for (auto& [id, answer] : runner_.take_finished()) {
        const auto it = waiting_.find(id);
        if (it == waiting_.end()) {
            continue;
        }
        const PendingReply pending = std::move(it->second);
        waiting_.erase(it);
        finish_reply(pending, answer);
        if (finishes_update(pending.command, answer)) {
            update_finished();
        }
    }
}

void LauncherWindow::finish_reply(const PendingReply& pending, const BridgeReply& answer) {
    send_reply(pending.reply.get(), pending.context.get(), answer);
    // An exit asked for by this command waits until its answer is on its way to the page.
    if (host_.exit_request()) {
        // The quit waits for an idle turn so the reply is sent before the loop ends. Several
        // replies may add several idle calls, but quitting_ reduces them to one gtk_main_quit.
        g_idle_add(
            [](gpointer self) -> gboolean {
                static_cast<LauncherWindow*>(self)->quit();
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

gboolean LauncherWindow::on_pick_folder(WebKitUserContentManager*, JSCValue* message,
                                        WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<LauncherWindow*>(self)->handle_pick_folder(message, reply);
    return TRUE;
}

// A picker reply carries no command name, since only invoke answers can finish an update.
void LauncherWindow::handle_pick_folder(JSCValue* message, WebKitScriptMessageReply* reply) {
    PendingReply pending{
        GRef<WebKitScriptMessageReply>::adopt(webkit_script_message_reply_ref(reply)),
        take_reference(jsc_value_get_context(message)), std::string()};
    // A destroyed window cannot be the parent, so the dialog then opens without one.
    auto dialog = GRef<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        "Choose a folder", closed_ ? nullptr : GTK_WINDOW(window_.get()),
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel"));
    GtkNativeDialog* native = GTK_NATIVE_DIALOG(dialog.get());
    gtk_native_dialog_set_modal(native, TRUE);
    // picker_start_dir decides from the page's {defaultPath} JSON whether a start folder is set at
    // all.
    if (const auto start = picker_start_dir(message_text(message))) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog.get()), start->c_str());
    }
    g_signal_connect(native, "response", G_CALLBACK(&LauncherWindow::on_picker_response), this);
    // pickers_ owns the dialog and the pending reply until a response arrives, keyed by the dialog
    // pointer that the response signal passes back.
    pickers_.emplace(native, std::make_pair(std::move(dialog), std::move(pending)));
    gtk_native_dialog_show(native);
}

void LauncherWindow::on_picker_response(GtkNativeDialog* dialog, gint response, gpointer self) {
    auto& window = *static_cast<LauncherWindow*>(self);
    // An unknown dialog is ignored. The entry is moved out before it is erased, so picker.first
    // keeps the dialog referenced during this call.
    const auto it = window.pickers_.find(dialog);
    if (it == window.pickers_.end()) {
        return;
    }
    auto picker = std::move(it->second);
    window.pickers_.erase(it);
    std::optional<std::filesystem::path> chosen;
    // Cancel, a closed dialog or a folder without a local path leave chosen empty, and
    // picker_reply receives it that way.
    if (response == GTK_RESPONSE_ACCEPT) {
        std::unique_ptr<char, decltype(&g_free)> name(
            gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)), g_free);
        if (name) {
            chosen = std::filesystem::path(name.get());
        }
    }
    g_signal_handlers_disconnect_by_data(dialog, self);
    // The picker always answers with success; a cancel shows only in the reply's content.
    window.finish_reply(picker.second, {true, picker_reply(chosen)});
}

gboolean LauncherWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
    // Response decisions fall through to WebKit's default handling by returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // A Ctrl- or Shift-click on a link is not followed in the view. For example, a Ctrl-click
        // on a page link is handed to the desktop if opens_in_default_handler allows it.
        const bool modified_click =
            webkit_navigation_action_get_navigation_type(action) ==
                WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
        // Only ordinary navigation within the built-in page goes ahead. Every other request is
        // refused below, after it may have been opened outside.
        if (is_page_uri(uri) && !modified_click) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // An unmodified click on an outside link is only refused, not opened.
        if (modified_click && opens_in_default_handler(uri)) {
            open_in_default_handler(uri);
        }
    } else if (opens_in_default_handler(uri)) {
        open_in_default_handler(uri);
    }
    // The window never leaves the page and never opens another.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Runs on the main loop when the host schedules it; take_events yields one script for the queued
// events, or nothing. No callback is given, so the script's result is dropped, unlike a close
// request.
void LauncherWindow::deliver_events() {
    const auto script = host_.take_events();
    if (!script || closed_) {
        return;
    }
    webkit_web_view_evaluate_javascript(view_.get(), script->c_str(),
                                        static_cast<gssize>(script->size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// GTK is initialised, the window opened and the opened hook given the host. Then the loop runs,
// and the closing hook is called before close() cancels and joins the commands. The window object
// is destroyed on return.
int run_window(AppState& state, const char* program_name, const LauncherHooks& hooks) {
    // GTK sees only the program's name, so it cannot refuse an argument it does not know.
    std::string name = program_name != nullptr ? program_name : "brimvale-launcher";
    // GTK needs a null-terminated argv; it points into name, which outlives initialisation.
    char* gtk_arguments[] = {name.data(), nullptr};
    int gtk_argc = 1;
    char** gtk_argv = gtk_arguments;
    // GTK takes the window's class from the program name, so the window carries the application
    // id.
    g_set_prgname(app_id);
    g_set_application_name("Brimvale Launcher");
    // gtk_init_check fails instead of exiting when there is no display, so the caller gets an
    // exception.
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
        throw LauncherError::message("cannot open the display");
    }

    LauncherWindow window(state);
    window.open();
    if (hooks.opened) {
        hooks.opened(window.host());
    }
    const int status = window.run();
    if (hooks.closing) {
        hooks.closing();
    }
    window.close();
    return status;
}

} // namespace brimvale::shell
