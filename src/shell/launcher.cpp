#include "shell/launcher.hpp"

#include <iostream>
#include <memory>
#include <string_view>

#include "core/app/startup.hpp"
#include "core/model/error.hpp"
#include "shell/browser/browser_shell.hpp"
#include "shell/setup_step.hpp"
#include "shell/window.hpp"

namespace brimvale::shell {

ShellOptions read_shell_options(int argc, char** argv) {
    ShellOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--browser") {
            options.browser = true;
        } else if (argument == "--no-open") {
            options.open_browser = false;
        } else if (argument == "--after-self-update") {
            options.after_self_update = true;
        }
    }
    return options;
}

int run_launcher(int argc, char** argv, const LauncherHooks& hooks) {
    try {
        const std::unique_ptr<AppState> state = start_up();
        // Before the window opens, so before the page can call anything, whichever web view
        // shows it.
        run_setup_step();
        // Of its arguments the launcher reads only the choice of the browser shell and what the
        // browser shell needs to know; any other is ignored.
        const auto options = read_shell_options(argc, argv);
        if (options.browser) {
            return run_browser(*state, hooks,
                               {.open_browser = options.open_browser,
                                .after_self_update = options.after_self_update});
        }
        return run_window(*state, argc > 0 ? argv[0] : nullptr, hooks);
    } catch (const LauncherError& error) {
        std::cerr << startup_failure_line(error) << std::flush;
        return 1;
    }
}

} // namespace brimvale::shell
