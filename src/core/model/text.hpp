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

/// Text from a server or a file made fit for a message: invalid UTF-8 replaced by U+FFFD, control
/// characters escaped ("\\n", "\\x1b"), and cut after `max_chars` characters with "…" added, so
/// that a message never grows with its input. A short, plain text comes back unchanged.
std::string clip_for_message(std::string_view text, std::size_t max_chars = 80);

/// 64 lowercase hexadecimal characters (or twice the length of `bytes`).
std::string to_hex(const unsigned char* bytes, std::size_t size);

} // namespace brimvale
