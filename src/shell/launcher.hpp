#pragma once

#include <functional>

#include "shell/window_host.hpp"

namespace brimvale::shell {

/// Extra steps a variant of the launcher (such as a test build) runs around the main loop.
struct LauncherHooks {
    /// Runs on the main thread once the window is open and the page is loading.
    std::function<void(WindowHost&)> opened;
    /// Runs on the main thread after the main loop has ended, while the window still exists.
    std::function<void()> closing;
};

/// The arguments the launcher reads.
struct ShellOptions {
    /// "--browser": serve the page to the player's browser instead of showing a window.
    bool browser = false;
    /// Cleared by "--no-open": print the browser shell's address instead of opening it.
    bool open_browser = true;
    /// "--after-self-update": the launcher that started this one is about to end.
    bool after_self_update = false;
};

ShellOptions read_shell_options(int argc, char** argv);

/// The launcher's process: start-up, the window and its main loop. Returns the exit status.
int run_launcher(int argc, char** argv, const LauncherHooks& hooks = {});

} // namespace brimvale::shell
