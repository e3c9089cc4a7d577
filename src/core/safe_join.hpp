#pragma once

#include <filesystem>
#include <string_view>

namespace brimvale {

/// Joins a manifest path to the install directory, refusing anything that could point outside it
/// or mean something else on another system. Throws Message; never touches the disk.
std::filesystem::path safe_join(const std::filesystem::path& install_dir,
                                std::string_view manifest_path);

} // namespace brimvale
