/*
 * Checks and repairs UTF-8 through one walker: valid_sequence says how long the well-formed
 * sequence at the front is, or how many bytes make up a bad prefix. Each public text function
 * loops over its input with it: it copies a valid sequence or decodes it with decode, and it
 * replaces a bad prefix with one U+FFFD. trim_unicode_space repairs its input first, so its
 * backward scan only ever meets valid characters. to_hex stands apart and encodes raw bytes.
 */
#include "core/model/text.hpp"

#include "core/platform/text.hpp"

namespace brimvale {

namespace {

// Appended once for each invalid prefix. clip_for_message counts it as one character.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool in(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 with `consumed` set to the length
// of its longest valid prefix (at least 1), which is replaced by one U+FFFD.
std::size_t valid_sequence(std::string_view s, std::size_t& consumed) {
    // `s` must not be empty; every caller checks that before calling.
    const auto b0 = static_cast<unsigned char>(s[0]);
    consumed = 1;
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // `low` and `high` bound only the second byte. The lead byte narrows them to reject overlong
    // forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong two-byte forms.
    if (in(b0, 0xC2, 0xDF)) {
        length = 2;
    } else if (b0 == 0xE0) {
        length = 3, low = 0xA0;
    } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
        length = 3;
    } else if (b0 == 0xED) {
        length = 3, high = 0x9F;
    } else if (b0 == 0xF0) {
        length = 4, low = 0x90;
    } else if (in(b0, 0xF1, 0xF3)) {
        length = 4;
    } else if (b0 == 0xF4) {
        length = 4, high = 0x8F;
    } else {
        // `consumed` stays 1 here, so a stray continuation byte or a lead byte of F5 to FF is
        // replaced on its own.
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        // A sequence cut off by the end of the input is invalid as a whole. For example, a
        // three-byte lead, one good continuation byte and then the end give 0 with `consumed` 2,
        // which becomes one U+FFFD.
        if (i >= s.size()) {
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        // Example: E0 followed by 9F fails the A0 to BF range, so only the lead byte is replaced.
        // The 9F is then met on its own as a stray continuation byte and gives a second U+FFFD.
        const bool ok = i == 1 ? in(b, low, high) : in(b, 0x80, 0xBF);
        if (!ok) {
            return 0;
        }
        consumed = i + 1;
    }
    return length;
}

// Callers pass only characters decoded from valid sequences.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `length` must be what valid_sequence returned for these bytes; no byte is checked here. Example:
// C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t decode(std::string_view s, std::size_t length) {
    const auto b = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
    };
    switch (length) {
    case 1:
        return b(0);
    case 2:
        return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
        return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

} // namespace

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Valid sequences are copied unchanged, so valid input comes back byte for byte. Output can be
    // longer than the input, since one bad byte becomes three.
    while (!bytes.empty()) {
        std::size_t consumed = 0;
        const std::size_t length = valid_sequence(bytes, consumed);
        if (length == 0) {
            out += replacement;
            bytes.remove_prefix(consumed);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        // ASCII bytes skip the full check.
        if (static_cast<unsigned char>(bytes.front()) < 0x80) {
            bytes.remove_prefix(1);
            continue;
        }
        std::size_t consumed = 0;
        const std::size_t length = valid_sequence(bytes, consumed);
        if (length == 0) {
            return false;
        }
        bytes.remove_prefix(length);
    }
    return true;
}

std::string display_text(const std::filesystem::path& path) {
    return to_utf8_lossy(platform::path_to_utf8(path));
}

std::string trim_unicode_space(std::string_view text) {
    // Because of this repair, valid_sequence never returns 0 below and the backward scan always
    // stops on a lead byte. Empty input gives an empty result.
    const std::string valid = to_utf8_lossy(text);
    std::string_view s = valid;
    // Leading: decode forwards.
    while (!s.empty()) {
        std::size_t consumed = 0;
        const std::size_t length = valid_sequence(s, consumed);
        if (!is_unicode_space(decode(s, length))) {
            break;
        }
        s.remove_prefix(length);
    }
    // Trailing: step back to the start of the last character.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        // This skips continuation bytes (10xxxxxx) back to the character's lead byte, which in
        // valid text takes at most three steps.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        if (!is_unicode_space(decode(s.substr(start), s.size() - start))) {
            break;
        }
        // Example: a text ending in U+3000 (three bytes) has start = size - 3; 0x3000 decodes as
        // space, so all three bytes are dropped.
        s.remove_suffix(s.size() - start);
    }
    return std::string(s);
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    // Each byte gives two digits, high nibble first: 0xA5 gives "a5". A size of 0 gives an empty
    // string.
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string clip_for_message(std::string_view text, std::size_t max_chars) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t consumed = 0;
        const std::size_t length = valid_sequence(text.substr(i), consumed);
        std::string piece;
        if (length == 0) {
            piece = replacement;
            i += consumed;
        } else {
            const char32_t c = decode(text.substr(i), length);
            if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
                switch (c) {
                case '\n':
                    piece = "\\n";
                    break;
                case '\r':
                    piece = "\\r";
                    break;
                case '\t':
                    piece = "\\t";
                    break;
                default:
                    piece = c < 0x80 ? "\\x" : "\\u00";
                    piece += hex[(c >> 4) & 0x0F];
                    piece += hex[c & 0x0F];
                }
            } else {
                piece.assign(text.substr(i, length));
            }
            i += length;
        }
        // An escape counts as the characters it shows.
        const std::size_t piece_chars = piece.front() == '\\' ? piece.size() : 1;
        if (chars + piece_chars > max_chars) {
            // The ellipsis is not counted against max_chars. When max_chars is 0, any non-empty
            // text gives just "…".
            out += "\u2026";
            return out;
        }
        out += piece;
        chars += piece_chars;
    }
    return out;
}

} // namespace brimvale
