#include "cli/cli.hpp"

#include <iostream>

#include "cli/help.hpp"
#include "cli/verbs.hpp"

namespace brimvale::cli {

int run(const std::vector<std::string>& args, std::atomic<bool>& interrupted) {
    if (!args.empty()) {
        const std::string& first = args.front();
        if (first == "--version") {
            std::cout << version_text();
            return exit_ok;
        }
        // A verb is never the name of a command, so the first word tells the two forms apart.
        if (const Verb* verb = find_verb(first)) {
            return run_verb(*verb, std::vector<std::string>(args.begin() + 1, args.end()),
                            interrupted);
        }
    }
    return run_json_form(args, interrupted);
}

} // namespace brimvale::cli
