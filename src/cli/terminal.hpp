#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What the headless launcher's human output may use on the streams it writes to.
namespace brimvale::cli {

/// `text` as a terminal may show it: every control character (C0, DEL and C1) and every
/// bidirectional embedding, override or isolate replaced by "?", and bytes that are not UTF-8 by
/// U+FFFD, so that text from the settings, a server, a manifest or the disk cannot move the
/// cursor, recolour, clear, hide or retitle the terminal, nor reorder the line it is shown on.
/// Every human line passes its outside text through it.
std::string printable(std::string_view text);

/// Colour for one stream, or plain text when it has none. The text it wraps passes through
/// printable(), so only the style's own sequences reach the terminal.
class Style {
public:
    explicit Style(bool colour) : colour_(colour) {}

    bool colour() const { return colour_; }
    std::string bold(std::string_view text) const { return wrap("1", text); }
    std::string red(std::string_view text) const { return wrap("1;31", text); }
    std::string green(std::string_view text) const { return wrap("32", text); }
    std::string yellow(std::string_view text) const { return wrap("33", text); }
    std::string dim(std::string_view text) const { return wrap("2", text); }

private:
    std::string wrap(std::string_view code, std::string_view text) const;
    bool colour_;
};

/// What is known of one standard stream when the terminal is judged. Whether the terminal takes
/// escape sequences is asked last, and only where colour would be used: on Windows asking
/// switches the console's escape processing on.
struct StreamProbe {
    bool is_terminal = false;
    std::function<bool()> takes_escapes;
};

/// Decided once per run from the standard streams and NO_COLOR: colour and the progress bar only
/// on a terminal that acts on escape sequences (on Windows, a console whose escape processing
/// could be switched on), and only when NO_COLOR is unset (or empty).
struct Terminal {
    /// Standard output is a terminal that may show colour and the bar.
    bool out_fancy = false;
    /// The same for standard error.
    bool err_fancy = false;
    /// Standard input is a terminal, so a question can be asked.
    bool can_ask = false;
    /// Columns of the terminal, 80 when unknown.
    unsigned columns = 80;

    static Terminal detect();
    /// The decision detect() makes, from what it found: NO_COLOR's value (null when unset), the
    /// two output streams, whether standard input is a terminal and the width.
    static Terminal decide(const char* no_color, const StreamProbe& out, const StreamProbe& err,
                           bool stdin_is_terminal, std::optional<unsigned> columns);
};

} // namespace brimvale::cli
