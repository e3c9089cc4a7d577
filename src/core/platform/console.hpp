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

/// For a program that has no console of its own (the Windows launcher, a windowed program, so
/// that starting it shows no console window): standard output and error it was not handed (as a
/// pipe, a file or a console) are opened on the console of the process that started it, when that
/// one has a console, so that what it prints shows there. Streams it was handed stay as they are.
/// Nothing to do where every program has its streams (POSIX).
void use_parent_console();

/// Whether the process's standard input, output or error is a terminal.
bool stdin_is_terminal();
bool stdout_is_terminal();
bool stderr_is_terminal();

/// Whether the terminal on standard output, or on standard error, acts on escape sequences (colour,
/// clearing a line) instead of showing them. On Windows the console's escape processing is
/// switched on for it (ENABLE_VIRTUAL_TERMINAL_PROCESSING); false where that cannot be done, or
/// the stream is no console. Asked only where colour would be used.
bool stdout_takes_escapes();
bool stderr_takes_escapes();

/// While it lives, UTF-8 text written to a console shows as the characters it encodes: on Windows
/// the console's output code page is UTF-8 while standard output or error is a console, and the
/// earlier code page comes back when it ends. Files and pipes get the bytes as written, and
/// elsewhere terminals take UTF-8 already.
class Utf8Console {
public:
    Utf8Console();
    ~Utf8Console();
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    // The code page to restore; 0 when nothing was changed. Only Windows has code pages.
    [[maybe_unused]] unsigned previous_code_page_ = 0;
};

/// The width in columns of the terminal on standard output, else on standard error; nothing when
/// neither is a terminal or the width is unknown.
std::optional<unsigned> terminal_columns();

/// From now on an interrupt (Ctrl-C) or a termination request sets `flag` instead of ending the
/// process; a second one ends the process at once with status 130. `flag` must stay alive until
/// the process ends.
void raise_flag_on_interrupt(std::atomic<bool>& flag);

} // namespace brimvale::platform
