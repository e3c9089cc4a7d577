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

/// The launcher's process: start-up, the window and its main loop. Returns the exit status.
int run_launcher(int argc, char** argv, const LauncherHooks& hooks = {});

} // namespace brimvale::shell
