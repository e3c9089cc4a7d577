#pragma once

#include <filesystem>

namespace brimvale::platform {

/// The name a running executable is moved aside to when a new build takes its place, and which
/// the next start deletes: its extension replaced by "exe.old" (launcher.exe → launcher.exe.old,
/// brimvale-launcher → brimvale-launcher.exe.old).
inline std::filesystem::path displaced_executable(const std::filesystem::path& executable) {
    return std::filesystem::path(executable).replace_extension("exe.old");
}

} // namespace brimvale::platform
