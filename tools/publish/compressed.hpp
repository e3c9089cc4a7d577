#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/manifest.hpp"

// Compressed copies of whole files: files/{sha256}.zst beside files/{sha256}, one zstd frame
// that launchers download instead of the file and decompress with a window of at most 32 MiB.
// A fresh install then downloads what the content compresses to; older launchers ignore the
// record and download the file itself, which stays in the tree.
namespace brimvale::dist {

/// Level of new compressed copies: high, since a copy is made once per content and downloaded
/// by every player.
inline constexpr int compression_level = 19;

/// Files larger than this are compressed with long-distance matching as well.
inline constexpr std::uint64_t long_distance_threshold = std::uint64_t{8} << 20;

/// A copy is kept only when it is at least 5% smaller than the file.
constexpr bool worth_compressing(std::uint64_t compressed_size, std::uint64_t file_size) {
    // compressed_size * 20 <= file_size * 19, without the overflow.
    return compressed_size <= file_size / 20 * 19 + file_size % 20 * 19 / 20;
}

/// The compressed copy's file name in files/.
std::string compressed_name(std::string_view sha256);

struct CompressedCopy {
    std::uint64_t size = 0;
    std::string sha256;
};

/// Compresses the file `source`, which must hold `file`'s content, at `level` with `workers`
/// threads (0: the calling thread). The copy goes to `target` when it is worth keeping and
/// `target` is given (through a temporary renamed into place once the copy has been decompressed
/// and checked with the launcher's own decompressor); otherwise nothing is written. Returns the
/// copy's size and digest, or nothing when it is not worth keeping. `progress` receives bytes of
/// `source` done. Throws Failure when the source cannot be read or is not `file`'s content.
std::optional<CompressedCopy> compress_file(const std::filesystem::path& source,
                                            const ManifestFile& file,
                                            const std::optional<std::filesystem::path>& target,
                                            int level, int workers,
                                            const std::function<void(std::uint64_t)>& progress);

} // namespace brimvale::dist
