// The contract of the console (core/platform/console.hpp). Interrupts are checked where a whole
// program receives them (the command-line tests); the Windows arguments in UTF-8 by the test
// windows_cli_utf8_arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/console.hpp"

namespace brimvale::platform {
namespace {

TEST(PlatformConsole, TerminalWidthOnlyForATerminal) {
    const auto columns = terminal_columns();
    if (!stdout_is_terminal() && !stderr_is_terminal()) {
        EXPECT_FALSE(columns.has_value());
    } else if (columns) {
        EXPECT_GT(*columns, 0u);
    }
}

// Escape sequences are only for a terminal; a file or a pipe gets none. Holding the UTF-8 console
// changes nothing for them and gives the code page back when it ends.
TEST(PlatformConsole, EscapesAndTheUtf8ConsoleOnlyForATerminal) {
    if (!stdout_is_terminal()) {
        EXPECT_FALSE(stdout_takes_escapes());
    }
    if (!stderr_is_terminal()) {
        EXPECT_FALSE(stderr_takes_escapes());
    }
    const bool out_terminal = stdout_is_terminal();
    { const Utf8Console console; }
    EXPECT_EQ(stdout_is_terminal(), out_terminal);
}

#ifndef _WIN32
TEST(PlatformConsole, ArgumentsAreThoseAfterTheProgramsName) {
    char program[] = "brimvale-cli";
    char first[] = "caf\xc3\xa9 two";
    char second[] = "--json";
    char* argv[] = {program, first, second, nullptr};
    EXPECT_EQ(program_arguments(3, argv), (std::vector<std::string>{first, second}));
    EXPECT_TRUE(program_arguments(1, argv).empty());
}
#endif

} // namespace
} // namespace brimvale::platform
