#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/platform/files.hpp"
#include "core/update/operation.hpp"

// One pass over a whole file through a 1 MiB buffer, hashing it with SHA-256 as it goes: for
// checking an installed file, or for copying it while hashing what was read. Unlike hash_file
// it tells how far it got after every piece and stops at a raised cancel flag, so a check of a
// file of gigabytes keeps the progress bar moving and can be cancelled inside the file.
namespace brimvale {

/// Called after every piece with the bytes of the file passed so far.
using PassProgress = std::function<void(std::uint64_t)>;

/// SHA-256 of `file` from its current position to its end, 64 lowercase hexadecimal characters.
/// Throws Io naming `shown_as`, and Message "cancelled" when `cancel` is raised between pieces.
std::string hash_pass(platform::File& file, const std::filesystem::path& shown_as,
                      const CancelToken& cancel, const PassProgress& progress);

/// Appends the rest of `from` to `to` and gives the SHA-256 of the bytes read. Throws Io naming
/// `from_shown` or `to_shown`, and Message "cancelled" as hash_pass does.
std::string copy_pass(platform::File& from, const std::filesystem::path& from_shown,
                      platform::File& to, const std::filesystem::path& to_shown,
                      const CancelToken& cancel, const PassProgress& progress);

} // namespace brimvale
