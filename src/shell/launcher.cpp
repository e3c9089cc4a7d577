#include "shell/launcher.hpp"

#include <iostream>
#include <memory>

#include "core/app/startup.hpp"
#include "core/model/error.hpp"
#include "shell/window.hpp"

namespace brimvale::shell {

int run_launcher(int argc, char** argv, const LauncherHooks& hooks) {
    try {
        const std::unique_ptr<AppState> state = start_up();
        // The launcher interprets no command-line arguments ("--after-self-update" included).
        return run_window(*state, argc > 0 ? argv[0] : nullptr, hooks);
    } catch (const LauncherError& error) {
        std::cerr << startup_failure_line(error) << std::flush;
        return 1;
    }
}

} // namespace brimvale::shell
