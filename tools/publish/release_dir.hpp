#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brimvale::dist {

/// One file of a release directory.
struct ReleaseFile {
    /// The manifest path: relative, "/"-separated.
    std::string path;
    std::filesystem::path source;
    std::uint64_t size = 0;
    /// Any execute permission bit is set.
    bool executable = false;
};

/// Every regular file below `dir`, sorted by manifest path. Throws Failure for an unreadable or
/// empty directory, a symbolic link or other non-regular entry, and a path the launcher would
/// refuse (its own safe_join rules) or cannot represent (not UTF-8), naming the path; and the
/// paths Windows cannot hold (windows_name_issues), naming all of them.
std::vector<ReleaseFile> scan_release(const std::filesystem::path& dir);

} // namespace brimvale::dist
