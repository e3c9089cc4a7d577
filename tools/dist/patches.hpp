#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Patches are zstd "patch-from" frames: the new content compressed with the old content as the
// compressor's prefix, the format `zstd --patch-from=OLD NEW` writes and hpatchz applies.
namespace brimvale::dist {

/// The format name written into a manifest's patch entries.
inline constexpr std::string_view patch_algorithm = "zstd-patch-from";

/// Files above this size are published without patches: the zstd window cannot reach further.
inline constexpr std::uint64_t max_patched_file_size = std::uint64_t{1} << 31;

/// A patch is kept only when it is smaller than 90% of the file it produces.
constexpr bool worth_keeping(std::uint64_t patch_size, std::uint64_t file_size) {
    // patch_size * 10 < file_size * 9, without the overflow.
    return patch_size < file_size / 10 * 9 + (file_size % 10 * 9 + 9) / 10;
}

struct PatchFile {
    std::uint64_t size = 0;
    std::string sha256;
};

/// Compresses `new_bytes` against `old_bytes` into `target` (through a temporary), then applies
/// the result in memory and checks that it yields `new_sha256`. Nothing is written, and nothing
/// returned, when the patch would not be worth keeping. `progress` receives bytes of new content
/// consumed. `workers` is the number of zstd worker threads (0: all on the calling thread); the
/// patch differs by a few bytes at most between the two. Throws Failure when the compressor fails
/// or the patch does not reproduce the file.
std::optional<PatchFile> make_patch(std::string_view old_bytes, std::string_view new_bytes,
                                    const std::string& new_sha256,
                                    const std::filesystem::path& target, int workers,
                                    const std::function<void(std::uint64_t)>& progress);

/// Decodes `patch` against `old_bytes`, handing the output to `sink` piece by piece. Every frame
/// refers to the old content, like `zstd -d --patch-from`. Throws Failure describing a damaged
/// patch or a wrong old content (the frame checksum does not match).
void apply_patch(std::string_view old_bytes, std::string_view patch,
                 const std::function<void(std::string_view)>& sink);

/// Size and SHA-256 of what `patch` produces from `old_bytes`; throws Failure like apply_patch.
PatchFile patch_output(std::string_view old_bytes, std::string_view patch);

} // namespace brimvale::dist
