#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

// The platform's folder dialog behind the browser shell's folder picker: a GTK dialog on Linux
// (when a display can be opened), IFileOpenDialog on Windows. The player's browser cannot show
// one, and the page's field takes a typed path wherever no dialog can be shown.
namespace brimvale::shell {

/// The answer of one request: the chosen folder, nothing when the player cancelled, or the text
/// of the reason no dialog could be shown.
struct FolderDialogRefusal {
    std::string message;
};
using FolderChoice = std::variant<std::optional<std::filesystem::path>, FolderDialogRefusal>;

/// What the page is told when no dialog can be shown here.
inline constexpr const char* no_folder_dialog =
    "type the folder's path into the field: there is no folder dialog here";
/// What a second request is told while a dialog is open: the browser may hide the first.
inline constexpr const char* folder_dialog_busy =
    "a folder dialog is open already: choose a folder there or close it first";

/// One dialog at a time, each on a thread of its own; the object may be shared by any threads.
class FolderDialog {
public:
    FolderDialog();
    ~FolderDialog();
    FolderDialog(const FolderDialog&) = delete;
    FolderDialog& operator=(const FolderDialog&) = delete;

    /// Shows the dialog, starting in `start` when given, and waits for the player's answer.
    FolderChoice choose(const std::optional<std::filesystem::path>& start);

    /// Closes the open dialog as if the player had cancelled it, and every later one at once:
    /// the launcher is closing.
    void dismiss();

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace brimvale::shell
