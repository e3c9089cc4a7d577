#pragma once

#include <filesystem>
#include <string_view>

namespace brimvale {

/// Turns a "/"-separated manifest path into a location inside `install_dir`, without touching
/// the file system. Throws a Message error for an empty path, a ".." segment, or a segment that
/// is not portable (one holding "\", ":" or a NUL byte).
std::filesystem::path safe_join(const std::filesystem::path& install_dir,
                                std::string_view manifest_path);

} // namespace brimvale
