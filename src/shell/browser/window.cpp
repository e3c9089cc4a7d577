#include "shell/window.hpp"
#include "shell/browser/browser_shell.hpp"

// A build without a web view (the Windows build, until it has one) shows the page in the
// player's browser.
namespace brimvale::shell {

int run_window(AppState& state, const char*, const LauncherHooks& hooks) {
    return run_browser(state, hooks, {});
}

} // namespace brimvale::shell
