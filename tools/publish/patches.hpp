#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Patches are made in the Brimvale patch format (tools/patchfmt): a suffix-array diff of the old
// and new content with zstd-compressed streams. Patches published earlier as zstd "patch-from"
// frames stay valid: hpatchz applies both, and so do the checks here.
namespace brimvale::dist {

/// The format names written into a manifest's patch entries.
inline constexpr std::string_view patch_algorithm = "brimvale-patch";
inline constexpr std::string_view legacy_patch_algorithm = "zstd-patch-from";

/// The format name of a patch, told by its first bytes.
std::string_view algorithm_of(std::string_view patch);

/// Larger files are published without patches.
inline constexpr std::uint64_t max_patched_file_size = std::uint64_t{1} << 40;

/// A patch is kept only when it is smaller than 90% of the file it produces.
constexpr bool worth_keeping(std::uint64_t patch_size, std::uint64_t file_size) {
    // patch_size * 10 < file_size * 9, without the overflow.
    return patch_size < file_size / 10 * 9 + (file_size % 10 * 9 + 9) / 10;
}

struct PatchFile {
    std::uint64_t size = 0;
    std::string sha256;
};

/// Makes the patch from `old_bytes` to `new_bytes`, then applies it in memory and checks that it
/// yields `new_sha256`. Nothing is returned when the patch would not be worth keeping: not
/// smaller than 90% of the new file, nor than the new file compressed on its own. `progress`
/// receives bytes of new content done. `workers` is the number of threads (0 or 1: the calling
/// thread only); the patch is the same for every count. Executables go through the code transform
/// unless `code_transform` is false. Throws Failure, naming `what`, when the patch cannot be made
/// or does not reproduce the file.
std::optional<std::string> make_patch(std::string_view old_bytes, std::string_view new_bytes,
                                      const std::string& new_sha256, const std::string& what,
                                      int workers, bool code_transform,
                                      const std::function<void(std::uint64_t)>& progress);

/// Applies `patch` (either format) to `old_bytes`, handing the output to `sink` piece by piece.
/// Throws Failure describing a damaged patch or a wrong old content.
void apply_patch(std::string_view old_bytes, std::string_view patch,
                 const std::function<void(std::string_view)>& sink);

/// Size and SHA-256 of what `patch` produces from `old_bytes`; throws Failure like apply_patch.
PatchFile patch_output(std::string_view old_bytes, std::string_view patch);

} // namespace brimvale::dist
