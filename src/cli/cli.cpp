#include "cli/cli.hpp"

#include <iostream>
#include <string_view>

#include "cli/help.hpp"
#include "cli/suggest.hpp"
#include "cli/terminal.hpp"
#include "cli/verbs.hpp"
#include "core/app/commands.hpp"

namespace brimvale::cli {

namespace {

int unknown_command(const std::string& word) {
    std::vector<std::string_view> names;
    for (const auto& verb : verbs()) {
        names.push_back(verb.name);
    }
    const auto closest = closest_word(word, names);
    std::cerr << Style(Terminal::detect().err_fancy).red("error:") << " unknown command "
              << printable(word)
              << (closest ? "; did you mean " + std::string(*closest) + "?"
                          : std::string(" (see brimvale-cli --help)"))
              << std::endl;
    return exit_usage;
}

} // namespace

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
        // A word that is neither is most likely a verb mistyped: say so before anything starts.
        if (!first.empty() && !first.starts_with("-") && !command_kind(first)) {
            return unknown_command(first);
        }
    }
    return run_json_form(args, interrupted);
}

} // namespace brimvale::cli
