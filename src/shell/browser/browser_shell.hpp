#pragma once

#include "core/app/app_state.hpp"
#include "shell/launcher.hpp"

namespace brimvale::shell {

struct BrowserOptions {
    /// Open the player's browser at the page; otherwise print its address, one line on stdout.
    bool open_browser = true;
    /// Started by a launcher that has just replaced itself and is ending: wait for it to let go
    /// of the data folder instead of sending the browser to it.
    bool after_self_update = false;
};

/// The browser shell: serves the page and its bridge on a random loopback port, sends the
/// player's browser there and runs until no page has listened for events for a while, an exit
/// is requested or the process is asked to stop. When another launcher serves this data folder
/// already, its page is opened instead. Every command still running is stopped and joined before
/// it returns the exit status. Throws LauncherError when it cannot serve.
int run_browser(AppState& state, const LauncherHooks& hooks, const BrowserOptions& options);

} // namespace brimvale::shell
