#include "cli/terminal.hpp"

#include <cstdlib>

#include "core/model/text.hpp"
#include "core/platform/console.hpp"

namespace brimvale::cli {

std::string Style::wrap(std::string_view code, std::string_view text) const {
    if (!colour_) {
        return printable(text);
    }
    return "\x1b[" + std::string(code) + "m" + printable(text) + "\x1b[0m";
}

std::string printable(std::string_view text) {
    // Bytes that are not UTF-8 become U+FFFD first: a lone byte of a C1 control (0x9B is a CSI)
    // is one on a terminal that reads 8-bit controls.
    const std::string valid = to_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        const auto next = [&](std::size_t ahead) {
            return i + ahead < valid.size() ? static_cast<unsigned char>(valid[i + ahead]) : 0;
        };
        if (byte < 0x20 || byte == 0x7F) {
            out += '?';
        } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            out += '?'; // U+0080 to U+009F
            ++i;
        } else if (byte == 0xE2 && ((next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) ||
                                    (next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9))) {
            out += '?'; // U+202A to U+202E and U+2066 to U+2069: bidirectional embeddings,
                        // overrides and isolates, which reorder what follows them on the line
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

Terminal Terminal::decide(const char* no_color, const StreamProbe& out, const StreamProbe& err,
                          bool stdin_is_terminal, std::optional<unsigned> columns) {
    // NO_COLOR counts when it is set to anything but the empty text.
    const bool plain = no_color != nullptr && no_color[0] != '\0';
    const auto fancy = [plain](const StreamProbe& stream) {
        return !plain && stream.is_terminal && stream.takes_escapes && stream.takes_escapes();
    };
    Terminal terminal;
    terminal.out_fancy = fancy(out);
    terminal.err_fancy = fancy(err);
    terminal.can_ask = stdin_is_terminal;
    terminal.columns = columns.value_or(80);
    return terminal;
}

Terminal Terminal::detect() {
    return decide(std::getenv("NO_COLOR"),
                  {platform::stdout_is_terminal(), platform::stdout_takes_escapes},
                  {platform::stderr_is_terminal(), platform::stderr_takes_escapes},
                  platform::stdin_is_terminal(), platform::terminal_columns());
}

} // namespace brimvale::cli
