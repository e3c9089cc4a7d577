// brimvale-cli: the launcher without a window, for people, scripts, servers and support.
//
//   brimvale-cli VERB [OPTION]... [ARG]...
//   brimvale-cli [--events] COMMAND [ARGS_JSON] [-- COMMAND [ARGS_JSON]]...
//
// The verbs print text for people; the JSON form runs the page's commands in order on one
// application state and prints each JSON result as one line.
#include <atomic>
#include <string>
#include <vector>

#include "app/cli.hpp"

int main(int argc, char** argv) {
    // Raised from a signal handler, so it lives as long as the process.
    static std::atomic<bool> interrupted{false};
    return brimvale::cli::run(std::vector<std::string>(argv + 1, argv + argc), interrupted);
}
