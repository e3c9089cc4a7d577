/*
 * Runs the JSON form. The arguments are parsed into a list of commands, each with its JSON
 * argument text. The application state is then started once, each command is dispatched in order
 * on that state, and each result is printed as one compact JSON line. The first failing command
 * ends the run, and its exit status tells a cancel apart from a failure. Events go to JSON lines,
 * a bar or nowhere, chosen from --events and the terminal.
 */
#include <algorithm>
#include <iostream>
#include <optional>

#include "cli/cli.hpp"
#include "cli/cli_host.hpp"
#include "cli/help.hpp"
#include "cli/terminal.hpp"
#include "core/app/commands.hpp"
#include "core/app/startup.hpp"
#include "core/model/error.hpp"

namespace brimvale::cli {

namespace {

struct Invocation {
    std::string command;
    // A command given without arguments receives an empty JSON object.
    std::string args = "{}";
};

} // namespace

std::string compact(const nlohmann::ordered_json& value) {
    // The output has no indentation, and invalid UTF-8 in strings is replaced rather than raising,
    // so printing a result does not throw on bad text.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int run_json_form(const std::vector<std::string>& args, std::atomic<bool>& interrupted) {
    bool events = false;
    std::vector<Invocation> invocations;
    std::size_t i = 0;
    if (i < args.size() && args[i] == "--events") {
        events = true;
        ++i;
    }
    // --help is recognised only as the first word, or right after --events.
    if (i < args.size() && (args[i] == "-h" || args[i] == "--help")) {
        std::cout << main_help();
        return exit_ok;
    }
    while (i < args.size()) {
        Invocation invocation{args[i++]};
        if (invocation.command.empty() || invocation.command.starts_with("-")) {
            std::cerr << "brimvale-cli: expected a command, got '" << printable(invocation.command)
                      << "'\n\n"
                      << usage_lines();
            return exit_usage;
        }
        // The word after a command is its arguments unless it is the separator; for example,
        // check_update {"deep":true} -- apply_update gives two invocations, and the second gets
        // {}.
        if (i < args.size() && args[i] != "--") {
            invocation.args = args[i++];
        }
        invocations.push_back(std::move(invocation));
        if (i < args.size()) {
            // Each command and its arguments must be followed by '--' or by the end of the list,
            // and a trailing '--' is wrong usage; for example, "a {} b" fails at b.
            if (args[i] != "--" || i + 1 == args.size()) {
                std::cerr << "brimvale-cli: expected '-- COMMAND' after '"
                          << printable(invocations.back().command) << "'\n\n"
                          << usage_lines();
                return exit_usage;
            }
            ++i;
        }
    }
    if (invocations.empty()) {
        std::cerr << usage_lines();
        return exit_usage;
    }

    std::unique_ptr<AppState> state;
    try {
        state = start_up();
    } catch (const LauncherError& error) {
        std::cerr << startup_failure_line(error);
        return exit_failed;
    }

    const Terminal terminal = Terminal::detect();
    // --events takes precedence; without it, a bar is drawn only when standard error is a terminal
    // that allows colour.
    CliHost host(events               ? CliHost::Events::JsonLines
                 : terminal.err_fancy ? CliHost::Events::Bar
                                      : CliHost::Events::Quiet,
                 stderr, terminal.err_fancy, terminal.columns);
    // Ctrl-C cancels an update run (which keeps its cache), a check of the files or a move; a
    // sequence without one simply ends.
    std::optional<CancelOnInterrupt> cancel;
    // Only when a cancellable command is in the list is the interrupt handler installed and the
    // watcher started.
    if (std::any_of(invocations.begin(), invocations.end(), [](const Invocation& each) {
            return each.command == "apply_update" || each.command == "verify_install" ||
                   each.command == "move_install";
        })) {
        cancel.emplace(*state, interrupted);
    }
    for (const auto& invocation : invocations) {
        CommandOutcome outcome;
        // After an interrupt the next command does not run: it reports "cancelled", and as a
        // failure it ends the sequence with status 130.
        if (interrupted.load()) {
            outcome = {false, LauncherError::message("cancelled").to_json()};
        } else if (invocation.command == "check_launcher_update" ||
                   invocation.command == "apply_launcher_update") {
            outcome = {
                false,
                LauncherError::message("the launcher updates itself from its window").to_json()};
        } else {
            outcome = dispatch(*state, host, invocation.command, invocation.args);
        }
        // The bar's line is ended before the result goes to standard output, so the two do not
        // share a line.
        host.finish_bar(true);
        std::cout << compact(outcome.value) << std::endl;
        if (!outcome.ok) {
            // Any failure after an interrupt counts as cancelled (130), whatever the failing
            // command reported.
            return interrupted.load() ? exit_cancelled : exit_failed;
        }
    }
    return exit_ok;
}

} // namespace brimvale::cli
