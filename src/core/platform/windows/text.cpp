#include "core/platform/text.hpp"

#include <cstdint>

#include "core/platform/windows/native.hpp"

namespace brimvale::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(windows::widen(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    // Every UTF-16 unit is kept: a lone surrogate, which a Windows name may hold, is written as
    // its own three-byte form. That is not UTF-8, so the name is refused where UTF-8 is required
    // (a record written to disk) and shown with replacement characters, as a name that is not
    // UTF-8 is on Linux, instead of turning silently into another name.
    const std::wstring& text = path.native();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

} // namespace brimvale::platform
