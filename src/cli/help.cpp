/*
 * Builds the texts for --version, the short usage note for wrong usage, the whole help and each
 * verb's help. The verb list in the whole help and each verb's own help are assembled from the
 * verb table, so any verb in that table appears in both. The rest of the text is fixed, and its
 * command list and exit statuses must be kept in step with what the code does.
 */
#include "cli/help.hpp"

#include "cli/verbs.hpp"
#include "core/build_config.hpp"

namespace brimvale::cli {

std::string version_text() {
    // The version and the product name come from build configuration constants.
    return "brimvale-cli " + std::string(build::version) + "\nPart of " +
           std::string(build::product_name) + ".\n";
}

std::string usage_lines() {
    return "usage: brimvale-cli VERB [OPTION]... [ARG]...\n"
           "  or:  brimvale-cli [--events] COMMAND [ARGS_JSON] [-- COMMAND [ARGS_JSON]]...\n"
           "Run 'brimvale-cli --help' for the verbs, commands and options.\n";
}

std::string main_help() {
    std::string text =
        "usage: brimvale-cli VERB [OPTION]... [ARG]...\n"
        "  or:  brimvale-cli [--events] COMMAND [ARGS_JSON] [-- COMMAND [ARGS_JSON]]...\n"
        "\n"
        "Installs, updates, verifies and starts the game Brimvale without a window. It shares\n"
        "the data folder, the settings and the download cache of the launcher's window.\n"
        "\n"
        "Verbs:\n";
    for (const auto& verb : verbs()) {
        std::string name(verb.name);
        // The name is padded to ten characters so the summaries line up; for example, "play" gets
        // six spaces. A longer name would be cut to ten.
        name.resize(10, ' ');
        text += "  " + name + std::string(verb.summary) + "\n";
    }
    // The exit statuses listed here match the Exit values 0, 1, 2, 3 and 130 declared in cli.hpp.
    text +=
        "\n"
        "Each verb has its own help: brimvale-cli VERB --help.\n"
        "\n"
        "Options:\n"
        "  -h, --help     print this help; after a verb, the verb's help\n"
        "      --version  print the version\n"
        "      --json     after a verb: print the results of the commands it runs as JSON\n"
        "                 lines, exactly as the JSON form does\n"
        "      --events   JSON form: print every event as a JSON line on standard error\n"
        "\n"
        "JSON form:\n"
        "  Runs the launcher's commands in order in one process and prints each JSON result as\n"
        "  one line; a failing command prints its error value and ends the sequence. The\n"
        "  commands are get_state, save_settings {\"newSettings\": {...}}, check_update\n"
        "  [{\"deep\": true}], apply_update, cancel_update, launch_game, open_folder\n"
        "  {\"path\": \"...\"}, repair_install, verify_install and move_install {\"to\": "
        "\"...\"}.\n"
        "  A progress bar is drawn on standard error when it is a terminal.\n"
        "\n"
        "Output:\n"
        "  Verbs write for people on standard output, and an error as one line 'error: MESSAGE'\n"
        "  on standard error. Colour and the progress bar appear only on a terminal, and only\n"
        "  when NO_COLOR is unset.\n"
        "\n"
        "Exit status:\n"
        "  0    success\n"
        "  1    failure\n"
        "  2    wrong usage\n"
        "  3    status --check-only: an update is waiting; verify: files differ\n"
        "  130  an update, a verify or a move cancelled by Ctrl-C or SIGTERM (an update keeps\n"
        "       its downloads for the next run; a second Ctrl-C ends the program at once)\n"
        "\n"
        "Environment:\n"
        "  XDG_DATA_HOME  the data folder is $XDG_DATA_HOME/Brimvale, else\n"
        "                 ~/.local/share/Brimvale\n"
        "  NO_COLOR       when set and not empty: no colour and no progress bar\n"
        "\n"
        "Examples:\n"
        "  brimvale-cli update                 install or update the game\n"
        "  brimvale-cli status --check-only    exit with 3 when an update is waiting\n"
        "  brimvale-cli config channel ptr     follow the test channel\n"
        "  brimvale-cli play --arg --windowed  start the game with one more argument\n"
        "  brimvale-cli verify                 check the installed files, offline\n"
        "  brimvale-cli move /srv/games/brimvale\n"
        "                                      move the game to another folder\n"
        "  brimvale-cli check_update -- apply_update\n"
        "                                      the same update in the JSON form\n";
    return text;
}

std::optional<std::string> verb_help(std::string_view name) {
    // An unknown name yields nothing rather than a generic text.
    const Verb* verb = find_verb(name);
    if (verb == nullptr) {
        return std::nullopt;
    }
    // The synopsis follows the name directly, so it must start with its own space, and the options
    // text is used as written.
    std::string text = "usage: brimvale-cli " + std::string(verb->name) +
                       std::string(verb->synopsis) + "\n\n" + std::string(verb->description) +
                       "\nOptions:\n" + std::string(verb->options);
    // The help verb alone gets no --json line; every verb ends with the -h line.
    if (verb->name != "help") {
        text += "      --json        print the results of the commands it runs as JSON lines,\n"
                "                    as the JSON form does\n";
    }
    return text + "  -h, --help        print this help\n";
}

} // namespace brimvale::cli
