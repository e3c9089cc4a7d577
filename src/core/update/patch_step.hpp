#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/platform/dir.hpp"

namespace brimvale {

/// One patch to apply to an installed file.
struct PatchJob {
    /// The hpatchz program.
    std::filesystem::path tool;
    /// The verified patch: a cache file of the downloads folder.
    std::filesystem::path patch;
    /// The file's path in the manifest, for messages.
    std::string path;
    /// The content the installed file must have for the patch to apply.
    std::string from_sha256;
    /// The content and size the result must have.
    std::string to_sha256;
    std::uint64_t size = 0;
};

/// Makes the new content of the installed file `inside` of `install` (the install folder, opened,
/// shown as `install_path` in messages) from `job.patch`, and leaves it, verified, at `temporary`
/// beside it. No name inside the install folder reaches the patch tool: it receives the installed
/// file open (or, where the system has no name for an open file, a private copy read through it)
/// and writes into a private folder of `work_dir` made for this patch alone and removed
/// afterwards; the result reaches the install folder only through `install`.
///
/// Throws HashMismatch "{path} (patch source)" when the installed file is not the patch's source,
/// the tool's error (PatchTool or Io), HashMismatch naming `job.path` when the result is not the
/// release's file, and Io for the rest. Returns true when `temporary` holds the verified result
/// itself; false when it was copied there from another file system, and the caller verifies the
/// copy.
bool apply_patch_into_temporary(const platform::Dir& install,
                                const std::filesystem::path& install_path,
                                const std::filesystem::path& inside,
                                const std::filesystem::path& temporary,
                                const std::filesystem::path& work_dir, const PatchJob& job);

/// Removes the private folders of patches in `work_dir` that a launcher ended in the middle of one
/// left behind, once nothing in them has changed for `max_age`. Best effort: never fails.
void remove_stale_patch_folders(const std::filesystem::path& work_dir,
                                std::chrono::system_clock::duration max_age);

} // namespace brimvale
