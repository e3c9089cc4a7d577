#pragma once

/// The file systems paths lie on: which file system and which object a path reaches (their free
/// space is disk_space.hpp's).

#include <cstdint>
#include <filesystem>

#include "core/platform/result.hpp"

namespace brimvale::platform {

/// Identity of a file-system object: equal values mean the same object.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

/// The identity of the directory at `path` (links followed only with `follow_links`); anything
/// but a directory (a link, when not followed) is refused (`not_directory`).
Result<FileId> directory_id(const std::filesystem::path& path, bool follow_links);

/// Identity of the file system holding `path`.
Result<std::uint64_t> file_system_id(const std::filesystem::path& path);

} // namespace brimvale::platform
