#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

// The verbs of brimvale-cli: words for people on top of the same commands as the JSON form.
namespace brimvale::cli {

struct Verb {
    std::string_view name;
    /// What follows the verb's name in its usage line.
    std::string_view synopsis;
    /// One line for the list of verbs.
    std::string_view summary;
    /// The verb's help, paragraphs ending in a line break.
    std::string_view description;
    /// The verb's own option lines, each ending in a line break.
    std::string_view options;
};

/// Every verb, in the order of the help.
const std::vector<Verb>& verbs();

/// The verb named `name`, or nullptr. No verb has the name of a command of the JSON form.
const Verb* find_verb(std::string_view name);

/// Runs `verb` with the arguments after its name; returns the exit status.
int run_verb(const Verb& verb, const std::vector<std::string>& args,
             std::atomic<bool>& interrupted);

} // namespace brimvale::cli
