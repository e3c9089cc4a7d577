#include "shell/browser/folder_dialog.hpp"

#include <gtk/gtk.h>

#include <mutex>
#include <thread>

namespace brimvale::shell {

struct FolderDialog::State {
    std::mutex mutex;
    bool open = false;      // a request is being answered
    bool dismissed = false; // the launcher is closing
    // The open dialog and the loop that waits for it, while it is shown; set and cleared by the
    // dialog's thread only.
    GtkNativeDialog* dialog = nullptr;
    GMainLoop* loop = nullptr;
};

namespace {

// GTK is initialised by the first dialog's thread, once; every dialog has a thread of its own,
// but only one runs at a time, so GTK is never used by two threads at once.
bool gtk_ready() {
    static const bool ready = [] {
        // The launcher's locale stays as it was: the core reads and writes its files in it.
        gtk_disable_setlocale();
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

struct Waiting {
    GMainLoop* loop = nullptr;
    std::optional<std::filesystem::path> chosen;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto& waiting = *static_cast<Waiting*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        std::unique_ptr<char, decltype(&g_free)> name(
            gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)), g_free);
        if (name) {
            waiting.chosen = std::filesystem::path(name.get());
        }
    }
    g_main_loop_quit(waiting.loop);
}

// Runs on the dialog's thread: closes the dialog that is open, as a cancel would.
gboolean close_open_dialog(gpointer data) {
    auto& state = *static_cast<FolderDialog::State*>(data);
    if (state.loop != nullptr) {
        gtk_native_dialog_hide(state.dialog);
        g_main_loop_quit(state.loop);
    }
    return G_SOURCE_REMOVE;
}

FolderChoice show(FolderDialog::State& state, const std::optional<std::filesystem::path>& start) {
    if (!gtk_ready()) {
        return FolderDialogRefusal{no_folder_dialog};
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Choose a folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    GtkNativeDialog* native = GTK_NATIVE_DIALOG(chooser);
    gtk_native_dialog_set_modal(native, TRUE);
    if (start) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    }
    Waiting waiting{g_main_loop_new(nullptr, FALSE), std::nullopt};
    g_signal_connect(native, "response", G_CALLBACK(&on_response), &waiting);
    bool shown = false;
    {
        std::lock_guard lock(state.mutex);
        if (!state.dismissed) {
            state.dialog = native;
            state.loop = waiting.loop;
            shown = true;
        }
    }
    if (shown) {
        gtk_native_dialog_show(native);
        g_main_loop_run(waiting.loop);
        std::lock_guard lock(state.mutex);
        state.dialog = nullptr;
        state.loop = nullptr;
    }
    g_signal_handlers_disconnect_by_data(native, &waiting);
    gtk_native_dialog_destroy(native);
    g_object_unref(chooser);
    // The dialog's window leaves the screen now rather than at the next dialog, and a dismissal
    // posted while it was open runs while this state still exists.
    while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
    }
    g_main_loop_unref(waiting.loop);
    return waiting.chosen;
}

} // namespace

FolderDialog::FolderDialog() : state_(std::make_unique<State>()) {}

FolderDialog::~FolderDialog() = default;

FolderChoice FolderDialog::choose(const std::optional<std::filesystem::path>& start) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->dismissed) {
            return std::optional<std::filesystem::path>();
        }
        if (state_->open) {
            return FolderDialogRefusal{folder_dialog_busy};
        }
        state_->open = true;
    }
    // The caller is one of the server's workers, any of them; GTK gets a thread that does
    // nothing else while the dialog is open.
    FolderChoice answer;
    std::thread([&] { answer = show(*state_, start); }).join();
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    return answer;
}

void FolderDialog::dismiss() {
    std::lock_guard lock(state_->mutex);
    state_->dismissed = true;
    if (state_->loop != nullptr) {
        // GTK is the dialog thread's: it closes the dialog itself. Its loop wakes for this.
        g_idle_add(&close_open_dialog, state_.get());
    }
}

} // namespace brimvale::shell
