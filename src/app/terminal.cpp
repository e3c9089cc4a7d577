#include "terminal.hpp"

#include <cstdlib>

#include "platform/platform.hpp"

namespace brimvale::cli {

std::string Style::wrap(std::string_view code, std::string_view text) const {
    if (!colour_) {
        return std::string(text);
    }
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

Terminal Terminal::detect() {
    // NO_COLOR counts when it is set to anything but the empty text.
    const char* no_color = std::getenv("NO_COLOR");
    const bool plain = no_color != nullptr && no_color[0] != '\0';
    Terminal terminal;
    terminal.out_fancy = !plain && platform::stdout_is_terminal();
    terminal.err_fancy = !plain && platform::stderr_is_terminal();
    terminal.can_ask = platform::stdin_is_terminal();
    terminal.columns = platform::terminal_columns().value_or(80);
    return terminal;
}

} // namespace brimvale::cli
