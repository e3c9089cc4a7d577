// brimvale-launcher: the launcher's window.

#include "core/platform/console.hpp"
#include "shell/launcher.hpp"

int main(int argc, char** argv) {
    // On Windows the launcher is a windowed program, so that no console window shows with it; its
    // address (--no-open) and its errors still reach the console it was started from.
    brimvale::platform::use_parent_console();
    return brimvale::shell::run_launcher(argc, argv);
}
