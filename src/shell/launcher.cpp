#include "shell/launcher.hpp"

#include <iostream>
#include <memory>

#include "core/app/startup.hpp"
#include "core/model/error.hpp"
#include "shell/setup_step.hpp"
#include "shell/window.hpp"

namespace brimvale::shell {

int run_launcher(int argc, char** argv, const LauncherHooks& hooks) {
    try {
        const std::unique_ptr<AppState> state = start_up();
        // Before the window opens, so before the page can call anything, whichever web view
        // shows it.
        run_setup_step();
        // The launcher interprets no command-line arguments ("--after-self-update" included).
        return run_window(*state, argc > 0 ? argv[0] : nullptr, hooks);
    } catch (const LauncherError& error) {
        std::cerr << startup_failure_line(error) << std::flush;
        return 1;
    }
}

} // namespace brimvale::shell
