#pragma once

/// The process's console: its arguments, whether its streams are terminals, their width, and
/// interrupts.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {

/// The program's arguments after its name, in UTF-8 (on Windows read again from the wide
/// command line, since `argv` holds them in the ANSI code page, which may not hold every name).
std::vector<std::string> program_arguments(int argc, char** argv);

/// Whether the process's standard input, output or error is a terminal.
bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

/// The width in columns of the terminal on standard output, else on standard error; nothing when
/// neither is a terminal or the width is unknown.
std::optional<unsigned> terminal_columns();

/// From now on an interrupt (Ctrl-C) or a termination request sets `flag` instead of ending the
/// process; a second one ends the process at once with status 130. `flag` must stay alive until
/// the process ends.
void raise_flag_on_interrupt(std::atomic<bool>& flag);

} // namespace brimvale::platform
