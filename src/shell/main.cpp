// brimvale-launcher: the launcher's window.

#include "shell/launcher.hpp"

int main(int argc, char** argv) {
    return brimvale::shell::run_launcher(argc, argv);
}
