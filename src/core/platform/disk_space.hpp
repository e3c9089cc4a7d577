#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace brimvale::platform {

/// Bytes an unprivileged writer may still use on the file system holding `folder`. A folder that
/// does not exist yet is answered for its nearest existing parent (the function walks up itself),
/// since that is where the folder will be made. Nothing when no folder on the way can be asked.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);

} // namespace brimvale::platform
