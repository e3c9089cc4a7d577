/*
 * Shows the packaged page in a GTK window with a WebKitGTK view and carries the page's calls and
 * events. The page is served over its own URI scheme, and the page API is injected at document
 * start. Calls arrive on two reply-capable message channels: commands on one, the folder picker on
 * the other. Synchronous commands are answered on the spot. Asynchronous ones run on detached
 * threads, and each answer returns to the main thread through the default main context inside a
 * PendingReply that owns the reply's references. Events from any thread are batched by EventQueue
 * and delivered by one timeout source at a time. The loop ends on the window's destruction, on
 * SIGTERM, SIGINT or SIGHUP, or after the answer of a command that asked for an exit.
 */
#include "launcher_window.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <glib-unix.h>

#include "bridge.hpp"
#include "core/commands.hpp"
#include "core/error.hpp"
#include "core/platform/platform.hpp"
#include "core/self_update.hpp"
#include "navigation.hpp"
#include "page_assets.hpp"
#include "window_icon.hpp"

namespace brimvale::shell {

namespace {

// The default size is what the window opens at; the minimums below are enforced through geometry
// hints in create_window().
constexpr int window_width = 1080;
constexpr int window_height = 660;
constexpr int min_width = 940;
constexpr int min_height = 600;
// The page's darkest ink, behind the page while it loads, so the window never flashes white.
constexpr GdkRGBA background = {7.0 / 255.0, 17.0 / 255.0, 22.0 / 255.0, 1.0};
// The same colour as `background`, so the GTK window and the web view paint identically before the
// page draws anything.
constexpr const char* background_css = "window { background-color: #071116; }";

// The web inspector is a tool for whoever works on the page: development builds offer it in the
// context menu, release builds never do. The launcher reads no environment variables of its own.
#ifdef NDEBUG
constexpr bool developer_extras = false;
#else
constexpr bool developer_extras = true;
#endif

// Ownership of the body passes to the GBytes, and its free function deletes the string when the
// last reference to the bytes goes. The size is read before release() gives up the unique_ptr.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason,
             std::string_view content_type, std::unique_ptr<std::string> body) {
    const auto size = static_cast<gint64>(body->size());
    std::string* owned = body.release();
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, reason);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // Every response carries the policy and nosniff header, including the 404 and 500 answers.
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(content_security_policy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These are only this function's own references; the request has been finished, and WebKit
    // keeps whatever references it still needs.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// A successful answer reaches the page as a JavaScript string holding JSON text, which the page
// parses. A failed one rejects the call with that JSON text as its message.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const BridgeReply& answer) {
    if (answer.ok) {
        JSCValue* value = jsc_value_new_string(context, answer.json.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(reply, answer.json.c_str());
    }
}

// A message that is not a string becomes empty text instead of an error, so every caller receives
// a std::string.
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

} // namespace

// A reply that waits for an asynchronous command or a dialog; holds its own references.
struct LauncherWindow::PendingReply {
    // Both the reply and the JS context are referenced here, so they stay alive after the signal
    // handler returns, while a thread or dialog is still working. Each PendingReply is deleted
    // exactly once, by whichever unique_ptr holds it last.
    PendingReply(LauncherWindow& owner, WebKitScriptMessageReply* message_reply,
                 JSCContext* script_context)
        : window(owner), reply(webkit_script_message_reply_ref(message_reply)),
          context(JSC_CONTEXT(g_object_ref(script_context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    LauncherWindow& window;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    BridgeReply answer;
};

LauncherWindow::LauncherWindow(AppState& state) : state_(state) {}

// Handlers whose user data is `this` are disconnected before the widget is destroyed, so
// on_destroy does not run on an object that is being torn down. The pending delivery is destroyed
// under its mutex, so its callback cannot fire after `this` is gone.
LauncherWindow::~LauncherWindow() {
    for (const guint source : signal_sources_) {
        g_source_remove(source);
    }
    {
        std::lock_guard lock(delivery_mutex_);
        if (delivery_ != nullptr) {
            g_source_destroy(delivery_);
            g_source_unref(delivery_);
        }
    }
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
    if (content_ != nullptr) {
        g_signal_handlers_disconnect_by_data(content_, this);
        g_object_unref(content_);
    }
    if (context_ != nullptr) {
        g_object_unref(context_);
    }
}

// The web context and content manager must exist before the view is created, because the view is
// constructed with both. The page is loaded last, after every scheme, script and channel is
// registered.
void LauncherWindow::open() {
    configure_web_context();
    create_window();

    // The setup step: tidy what an earlier self-update left behind. It runs before the page
    // loads, so before any call of the page is handled; it never fails.
    try {
        remove_leftover_executable(platform::current_executable());
    } catch (const std::exception&) {
        // Without the executable's path there is nothing to tidy.
    }

    webkit_web_view_load_uri(view_, page_start_uri);
}

// Registering the scheme as secure lets pages on it count as a secure context, like HTTPS pages,
// for web APIs that require one.
void LauncherWindow::configure_web_context() {
    // The page keeps nothing between runs: no cache, storage or cookies on disk.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The page's process runs in WebKit's bubblewrap sandbox (off by default in this API).
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_register_uri_scheme(context_, page_scheme, &LauncherWindow::on_page_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);

    content_ = webkit_user_content_manager_new();
    // The page API exists before the page's module runs; the policy does not apply to it.
    WebKitUserScript* script = webkit_user_script_new(
        std::string(page_api_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);

    // The handlers are registered with reply support. Each signal is connected with its channel as
    // the signal detail, so each callback sees only the messages of its own channel.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, invoke_channel,
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, pick_folder_channel, nullptr);
    g_signal_connect(content_,
                     (std::string("script-message-with-reply-received::") + invoke_channel).c_str(),
                     G_CALLBACK(&LauncherWindow::on_invoke), this);
    g_signal_connect(
        content_,
        (std::string("script-message-with-reply-received::") + pick_folder_channel).c_str(),
        G_CALLBACK(&LauncherWindow::on_pick_folder), this);
}

void LauncherWindow::create_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Brimvale");
    gtk_window_set_default_size(GTK_WINDOW(window_), window_width, window_height);
    GdkGeometry limits{};
    limits.min_width = min_width;
    limits.min_height = min_height;
    // Only the minimum size is hinted; the window stays freely resizable above it.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, background_css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    const auto icon_bytes = window_icon_rgba();
    GBytes* icon_data = g_bytes_new_static(icon_bytes.data(), icon_bytes.size());
    // The icon is 8-bit RGBA, so each pixel takes four bytes and a row takes `window_icon_size *
    // 4` bytes.
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_bytes(icon_data, GDK_COLORSPACE_RGB, TRUE, 8, window_icon_size,
                                  window_icon_size, window_icon_size * 4);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    g_bytes_unref(icon_data);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, developer_extras);
    // Scripts of the page cannot open windows without a user action; any window that is opened
    // reaches on_decide_policy as a new-window action.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content_, "settings", settings,
                                         nullptr));
    g_object_unref(settings);
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&LauncherWindow::on_decide_policy), this);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&LauncherWindow::on_destroy), this);
    // Unix signals arrive as main-loop sources, so quit() always runs on the main thread. Their
    // ids are kept so the destructor can remove them.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        signal_sources_.push_back(g_unix_signal_add(signal, &LauncherWindow::on_quit_signal, this));
    }

    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// When quit() was already called before the loop started, gtk_main() is skipped, since a
// gtk_main_quit() made outside the loop would not end it. The exit status is 0 unless a command
// requested an exit.
int LauncherWindow::run() {
    if (!quitting_) {
        gtk_main();
    }
    return exit_requested_.load() ? exit_status_.load() : 0;
}

// Idempotent: repeated signals, a destroy after a signal, and several pending idle quits all end
// the loop only once.
void LauncherWindow::quit() {
    if (!quitting_) {
        quitting_ = true;
        gtk_main_quit();
    }
}

// GTK has destroyed the widgets, so the pointers are cleared. deliver_events() and the destructor
// test them and skip the dead widgets.
void LauncherWindow::on_destroy(GtkWidget*, gpointer self) {
    auto& window = *static_cast<LauncherWindow*>(self);
    window.window_ = nullptr;
    window.view_ = nullptr;
    window.quit();
}

// Returning CONTINUE keeps the handler installed, so a second signal is still caught; quit()
// ignores repeats.
gboolean LauncherWindow::on_quit_signal(gpointer self) {
    static_cast<LauncherWindow*>(self)->quit();
    return G_SOURCE_CONTINUE;
}

// Answers 404 when the URI is not the page's own, the path has no asset, or the asset has no known
// content type. A failure to decompress the asset becomes a 500 whose body is the exception's
// text.
void LauncherWindow::on_page_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const PageAsset* asset =
        uri != nullptr && path != nullptr && is_page_uri(uri) ? find_page_asset(path) : nullptr;
    const auto type = asset != nullptr ? content_type_for(asset->path) : std::nullopt;
    if (asset == nullptr || !type) {
        respond(request, 404, "Not Found", "text/plain",
                std::make_unique<std::string>("not found"));
        return;
    }
    try {
        respond(request, 200, "OK", *type, std::make_unique<std::string>(decompress(*asset)));
    } catch (const std::exception& e) {
        respond(request, 500, "Internal Server Error", "text/plain",
                std::make_unique<std::string>(e.what()));
    }
}

// Returning TRUE tells WebKit this handler owns the reply. The reply is then answered here or
// later, but always exactly once, through finish_reply().
gboolean LauncherWindow::on_invoke(WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<LauncherWindow*>(self)->handle_invoke(message, reply);
    return TRUE;
}

void LauncherWindow::handle_invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_unique<PendingReply>(*this, reply, jsc_value_get_context(message));
    const std::string text = message_text(message);
    const auto call = parse_invocation(text);
    if (!call) {
        pending->answer = {false, json_text("the call could not be read")};
        finish_reply(*pending);
        return;
    }
    if (command_kind(call->command) != CommandKind::Async) {
        // Synchronous commands, and names that are no command, are answered at once here on the
        // main thread.
        pending->answer = encode_reply(dispatch(state_, *this, call->command, call->args_json));
        finish_reply(*pending);
        return;
    }
    // Asynchronous commands work on a thread of their own; the answer comes back to the main
    // thread, where the page's objects live.
    ++running_commands_;
    try {
        // The thread is given a raw pointer, and pending.release() runs only after the thread has
        // started. If construction throws, `pending` still owns the reply and the catch can answer
        // it.
        std::thread([this, command = std::string(call->command),
                     args = std::string(call->args_json), raw = pending.get()]() {
            std::unique_ptr<PendingReply> owned(raw);
            owned->answer = encode_reply(dispatch(state_, *this, command, args));
            // The default main context belongs to the main thread, so this queues the callback
            // there. The callback takes the PendingReply back, answers the page, and deletes it.
            g_main_context_invoke(
                nullptr,
                [](gpointer data) -> gboolean {
                    std::unique_ptr<PendingReply> done(static_cast<PendingReply*>(data));
                    done->window.finish_reply(*done);
                    return G_SOURCE_REMOVE;
                },
                owned.release());
            --running_commands_;
        }).detach();
        pending.release();
    } catch (const std::system_error& e) {
        --running_commands_;
        pending->answer = {false, json_text(LauncherError::message(e.what()).to_json())};
        finish_reply(*pending);
    }
}

// This runs for every answer once an exit has been requested. Each idle callback calls quit(), and
// because quit() acts only once, the extra callbacks have no further effect.
void LauncherWindow::finish_reply(PendingReply& pending) {
    send_reply(pending.reply, pending.context, pending.answer);
    // An exit asked for by this command waits until its answer is on its way to the page.
    if (exit_requested_.load()) {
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

// The dialog is modal to the window while the window still exists. The PendingReply rides along as
// the response handler's data and is deleted in on_picker_response().
void LauncherWindow::handle_pick_folder(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_unique<PendingReply>(*this, reply, jsc_value_get_context(message));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Choose a folder", window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (const auto start = picker_start_dir(message_text(message))) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
    }
    g_signal_connect(dialog, "response", G_CALLBACK(&LauncherWindow::on_picker_response),
                     pending.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// A cancelled or closed dialog leaves `chosen` empty, and that still produces a successful reply.
// This unref drops the reference created by gtk_file_chooser_native_new().
void LauncherWindow::on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        std::unique_ptr<char, decltype(&g_free)> name(
            gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)), g_free);
        if (name) {
            chosen = std::filesystem::path(name.get());
        }
    }
    pending->answer = {true, picker_reply(chosen)};
    pending->window.finish_reply(*pending);
    g_object_unref(dialog);
}

// Decisions other than navigations and new windows, such as responses, return FALSE and keep
// WebKit's default. A plain navigation to a page URI proceeds. A Ctrl- or Shift-click on a link,
// and any new-window request, are passed to the desktop's default handler when
// opens_in_default_handler() allows it. For example, a Ctrl-click on a page link opens it outside
// and leaves the view where it is.
gboolean LauncherWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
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
        const bool modified_click =
            webkit_navigation_action_get_navigation_type(action) ==
                WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
        if (is_page_uri(uri) && !modified_click) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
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

// May run on any thread. The remaining delay is rounded up: with 9.2 ms left, the timer is set to
// 10 ms, so a delivery never comes sooner than the queue's interval. `delivery_` is stored before
// the source is attached, so the callback, which clears it, cannot run before it is set.
void LauncherWindow::emit(std::string_view event, const std::string& payload_json) {
    const auto delay = events_.push(event, payload_json);
    if (!delay) {
        return; // a delivery is already on its way and takes this event along
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*delay).count();
    GSource* source = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(
        source,
        [](gpointer self) -> gboolean {
            static_cast<LauncherWindow*>(self)->deliver_events();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    {
        // At most one delivery is pending at a time; the window cancels it when it goes away.
        std::lock_guard lock(delivery_mutex_);
        delivery_ = source;
    }
    g_source_attach(source, nullptr);
}

// This function's reference to the source is dropped before the queue is taken. Any event pushed
// in between still sees a scheduled delivery and goes out with this batch. If the view has already
// gone, the taken events are dropped.
void LauncherWindow::deliver_events() {
    {
        std::lock_guard lock(delivery_mutex_);
        if (delivery_ != nullptr) {
            g_source_unref(delivery_);
            delivery_ = nullptr;
        }
    }
    const auto batch = events_.take();
    if (batch.empty() || view_ == nullptr) {
        return;
    }
    const std::string script = EventQueue::delivery_script(batch);
    // No callback is given; the script's result and any error it throws are ignored.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Safe to call from a worker thread because both values are atomic. It does not quit:
// finish_reply() does that once the requesting command's answer has been sent.
void LauncherWindow::request_exit(int status) {
    exit_status_.store(status);
    exit_requested_.store(true);
}

// Resources live in the executable's own folder.
std::filesystem::path LauncherWindow::resource_dir() const {
    return current_executable().parent_path();
}

std::filesystem::path LauncherWindow::current_executable() const {
    return platform::current_executable();
}

// The new process starts detached, in this process's current working directory.
void LauncherWindow::start_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) {
    platform::start_detached(program, args, std::filesystem::current_path());
}

} // namespace brimvale::shell
