#include "launcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <gtk/gtk.h>

#include "core/error.hpp"
#include "core/startup.hpp"
#include "launcher_window.hpp"

namespace brimvale::shell {

int run_launcher(int argc, char** argv, const LauncherHooks& hooks) {
    std::unique_ptr<AppState> state;
    try {
        state = start_up();
    } catch (const LauncherError& error) {
        std::cerr << startup_failure_line(error) << std::flush;
        return 1;
    }

    // The launcher interprets no command-line arguments ("--after-self-update" included), so GTK
    // sees only the program's name and cannot refuse an argument it does not know.
    char program_name[] = "brimvale-launcher";
    char* gtk_arguments[] = {argc > 0 && argv[0] != nullptr ? argv[0] : program_name, nullptr};
    int gtk_argc = 1;
    char** gtk_argv = gtk_arguments;
    g_set_prgname("net.brimvale.launcher");
    g_set_application_name("Brimvale Launcher");
    if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
        std::cerr << "error while running the launcher: cannot open the display" << std::endl;
        std::abort();
    }

    int status = 0;
    {
        LauncherWindow window(*state);
        window.open();
        if (hooks.opened) {
            hooks.opened(window);
        }
        status = window.run();
        if (hooks.closing) {
            hooks.closing();
        }
        if (window.has_running_commands()) {
            // A download or an update still works on another thread; it is abandoned with the
            // process, as closing the window always abandons it.
            std::fflush(nullptr);
            std::_Exit(status);
        }
    }
    return status;
}

} // namespace brimvale::shell
