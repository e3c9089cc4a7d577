// brimvale-cli: the launcher without a window, for people, scripts, servers and support.
//
//   brimvale-cli VERB [OPTION]... [ARG]...
//   brimvale-cli [--events] COMMAND [ARGS_JSON] [-- COMMAND [ARGS_JSON]]...
//
// The verbs print text for people; the JSON form runs the page's commands in order on one
// application state and prints each JSON result as one line.
#include <atomic>

#include "cli/cli.hpp"
#include "core/platform/console.hpp"

int main(int argc, char** argv) {
    // Raised from a signal handler, so it lives as long as the process.
    static std::atomic<bool> interrupted{false};
    // UTF-8 in and out on every system: a folder or profile name may hold any character.
    const brimvale::platform::Utf8Console console;
    return brimvale::cli::run(brimvale::platform::program_arguments(argc, argv), interrupted);
}
