#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/model/text.hpp"

namespace brimvale::dist {

/// What ends a command: its text becomes the one line "brimvale-dist: {text}" on standard error.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A text from a tree or a release directory as it may be shown on the operator's terminal:
/// bytes that are not UTF-8 replaced, control characters written as escapes ("\n", "\x07"), so
/// none can rewrite the terminal or break the report's one line per item.
inline std::string printable(std::string_view text) {
    const std::string lossy = to_utf8_lossy(text);
    std::string out;
    out.reserve(lossy.size());
    for (const char c : lossy) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace brimvale::dist
