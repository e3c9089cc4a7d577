#pragma once

#include "core/app/app_state.hpp"
#include "shell/launcher.hpp"

namespace brimvale::shell {

/// What a web-view backend provides: opens the launcher's window on `state`, runs the setup step,
/// loads the page and runs the main loop until the window closes or an exit is requested. Every
/// command still running is stopped and joined before it returns the exit status. Throws
/// LauncherError when no window can be opened (no display).
int run_window(AppState& state, const char* program_name, const LauncherHooks& hooks);

} // namespace brimvale::shell
