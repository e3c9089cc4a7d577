#pragma once

/// Paths as text: the launcher's texts are UTF-8, the system's paths are bytes on POSIX and
/// UTF-16 on Windows.

#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale::platform {

/// The path a UTF-8 text names (on POSIX its bytes unchanged, on Windows converted to UTF-16).
std::filesystem::path path_from_utf8(std::string_view text);

/// The text of a path in UTF-8 (on POSIX its bytes unchanged, which need not be valid UTF-8).
std::string path_to_utf8(const std::filesystem::path& path);

} // namespace brimvale::platform
