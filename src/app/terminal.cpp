/*
 * Terminal helpers for the CLI: optional ANSI colouring, replacing control characters in text
 * before it is printed, and detecting what the standard streams and the window allow.
 */
#include "app/terminal.hpp"

#include <cstdlib>

#include "core/platform/console.hpp"

namespace brimvale::cli {

std::string Style::wrap(std::string_view code, std::string_view text) const {
    if (!colour_) {
        return std::string(text);
    }
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // C0 controls and DEL could move the cursor or disturb the bar, so each one becomes a
        // single question mark.
        if (byte < 0x20 || byte == 0x7F) {
            out += '?';
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += '?'; // U+0080 to U+009F in UTF-8
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

Terminal Terminal::detect() {
    // NO_COLOR counts when it is set to anything but the empty text.
    const char* no_color = std::getenv("NO_COLOR");
    const bool plain = no_color != nullptr && no_color[0] != '\0';
    Terminal terminal;
    terminal.out_fancy = !plain && platform::stdout_is_terminal();
    terminal.err_fancy = !plain && platform::stderr_is_terminal();
    terminal.can_ask = platform::stdin_is_terminal();
    // When the platform reports no width, the line is laid out for 80 columns.
    terminal.columns = platform::terminal_columns().value_or(80);
    return terminal;
}

} // namespace brimvale::cli
