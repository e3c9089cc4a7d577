#include "shell/browser/folder_dialog.hpp"

#include <windows.h>

#include <objbase.h>
#include <shobjidl.h>

#include <cstdio>
#include <mutex>
#include <thread>

namespace brimvale::shell {

struct FolderDialog::State {
    std::mutex mutex;
    bool open = false;      // a request is being answered
    bool dismissed = false; // the launcher is closing
    // The open dialog's thread, and its window once the dialog has shown it.
    DWORD thread = 0;
    HWND window = nullptr;
};

namespace {

std::string code_text(HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
    return code;
}

// A dialog that cannot be made or shown (a session without a desktop) leaves the page's field.
FolderDialogRefusal unavailable(HRESULT result) {
    return {std::string(no_folder_dialog) + " (code " + code_text(result) + ")"};
}

template <typename T> struct ComRef {
    T* p = nullptr;
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (p != nullptr) {
            p->Release();
        }
    }
};

// Learns the dialog's window when it first shows a folder: from then on the launcher can close
// it from another thread, and it is brought before the player's browser, which has the focus.
class ShownWatch final : public IFileDialogEvents {
public:
    explicit ShownWatch(FolderDialog::State& state) : state_(state) {}

    IFACEMETHODIMP QueryInterface(REFIID id, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, IID_IFileDialogEvents)) {
            *out = static_cast<IFileDialogEvents*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // It lives on the stack of the dialog's thread, which outlasts the dialog's references.
    IFACEMETHODIMP_(ULONG) AddRef() override { return 1; }
    IFACEMETHODIMP_(ULONG) Release() override { return 1; }

    IFACEMETHODIMP OnFolderChange(IFileDialog* dialog) override {
        if (seen_) {
            return S_OK;
        }
        seen_ = true;
        HWND window = nullptr;
        ComRef<IOleWindow> ole;
        if (SUCCEEDED(dialog->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&ole.p)))) {
            ole.p->GetWindow(&window);
        }
        bool dismissed = false;
        {
            std::lock_guard lock(state_.mutex);
            state_.window = window;
            dismissed = state_.dismissed;
        }
        if (dismissed) {
            dialog->Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
        } else if (window != nullptr) {
            // Windows lets a process the player is not using take the foreground only in some
            // cases; above the other windows for an instant, the dialog is seen in every case.
            SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            SetForegroundWindow(window);
        }
        return S_OK;
    }
    IFACEMETHODIMP OnFileOk(IFileDialog*) override { return S_OK; }
    IFACEMETHODIMP OnFolderChanging(IFileDialog*, IShellItem*) override { return S_OK; }
    IFACEMETHODIMP OnSelectionChange(IFileDialog*) override { return S_OK; }
    IFACEMETHODIMP OnShareViolation(IFileDialog*, IShellItem*,
                                    FDE_SHAREVIOLATION_RESPONSE*) override {
        return E_NOTIMPL;
    }
    IFACEMETHODIMP OnTypeChange(IFileDialog*) override { return S_OK; }
    IFACEMETHODIMP OnOverwrite(IFileDialog*, IShellItem*, FDE_OVERWRITE_RESPONSE*) override {
        return E_NOTIMPL;
    }

private:
    FolderDialog::State& state_;
    bool seen_ = false;
};

FolderChoice show_dialog(FolderDialog::State& state,
                         const std::optional<std::filesystem::path>& start) {
    // Before the dialog, which holds it until its end.
    ShownWatch watch(state);
    ComRef<IFileOpenDialog> dialog;
    HRESULT result = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog.p));
    if (FAILED(result)) {
        return unavailable(result);
    }
    FILEOPENDIALOGOPTIONS options = 0;
    dialog.p->GetOptions(&options);
    dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog.p->SetTitle(L"Choose a folder");
    if (start) {
        ComRef<IShellItem> folder;
        if (SUCCEEDED(SHCreateItemFromParsingName(start->c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(&folder.p)))) {
            dialog.p->SetFolder(folder.p);
        }
    }
    {
        std::lock_guard lock(state.mutex);
        if (state.dismissed) {
            return std::optional<std::filesystem::path>();
        }
        state.thread = GetCurrentThreadId();
    }
    DWORD cookie = 0;
    const bool watched = SUCCEEDED(dialog.p->Advise(&watch, &cookie));
    result = dialog.p->Show(nullptr);
    {
        std::lock_guard lock(state.mutex);
        state.thread = 0;
        state.window = nullptr;
    }
    if (watched) {
        dialog.p->Unadvise(cookie);
    }
    if (result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
        return std::optional<std::filesystem::path>();
    }
    if (FAILED(result)) {
        return unavailable(result);
    }
    ComRef<IShellItem> chosen;
    result = dialog.p->GetResult(&chosen.p);
    PWSTR name = nullptr;
    if (SUCCEEDED(result)) {
        result = chosen.p->GetDisplayName(SIGDN_FILESYSPATH, &name);
    }
    if (FAILED(result)) {
        return FolderDialogRefusal{"the folder dialog gave no folder (code " + code_text(result) +
                                   ")"};
    }
    std::filesystem::path path(name);
    CoTaskMemFree(name);
    return std::optional<std::filesystem::path>(std::move(path));
}

// The dialog's thread: COM in a single-threaded apartment, as the shell's dialogs require.
FolderChoice show(FolderDialog::State& state, const std::optional<std::filesystem::path>& start) {
    const HRESULT result =
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(result)) {
        return unavailable(result);
    }
    auto answer = show_dialog(state, start);
    CoUninitialize();
    return answer;
}

BOOL CALLBACK close_shown(HWND window, LPARAM) {
    if (IsWindowVisible(window)) {
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
    return TRUE;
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
    // The caller is one of the server's workers, whose COM apartment is not the dialog's to
    // choose: the dialog gets a thread of its own.
    FolderChoice answer;
    std::thread([&] { answer = show(*state_, start); }).join();
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    return answer;
}

void FolderDialog::dismiss() {
    std::lock_guard lock(state_->mutex);
    state_->dismissed = true;
    // A dialog closed by its window menu answers as a cancel. Before the dialog has named its
    // window, the windows its thread shows are the dialog's; before it shows any, it closes
    // itself when it learns the launcher is closing.
    if (state_->window != nullptr) {
        PostMessageW(state_->window, WM_CLOSE, 0, 0);
    } else if (state_->thread != 0) {
        EnumThreadWindows(state_->thread, &close_shown, 0);
    }
}

} // namespace brimvale::shell
