#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale {

/// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

/// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points past
/// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The display text of a path: its text with any part that is not valid Unicode replaced by U+FFFD.
std::string display_text(const std::filesystem::path& path);

/// `text` without Unicode white space at either end.
std::string trim_unicode_space(std::string_view text);

/// 64 lowercase hexadecimal characters (or twice the length of `bytes`).
std::string to_hex(const unsigned char* bytes, std::size_t size);

} // namespace brimvale
