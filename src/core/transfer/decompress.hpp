#pragma once

#include <filesystem>

#include "core/model/manifest.hpp"
#include "core/platform/files.hpp"

// Whole files published in a compressed form (zstd frames) are downloaded in that form and
// decompressed here, into the file that will take the installed one's place. A compressed form
// can be damaged or hostile whatever its digest says, so what it may cost is bounded by the
// file it claims to make: the window a frame may ask for, and the output.
namespace brimvale {

/// The largest window a frame may ask the decompressor to keep: 2^25 bytes (32 MiB), which is
/// also the most memory a decompression holds beyond its fixed buffers.
inline constexpr int max_compressed_window_log = 25;

/// Decompresses `source`, a verified cache file holding the compressed form of `file` (one or
/// more zstd frames), into `out`, a file open for writing at its start, hashing the output as it
/// is written. Returns once `out` holds exactly `file`'s content (`size` bytes whose SHA-256 is
/// `sha256`); `out` is neither flushed nor closed. Throws:
/// - Message "the compressed form of {path} is damaged: {reason}" for a compressed form that is
///   not well-formed zstd, ends inside a frame, carries bytes after its last frame, asks for a
///   window above 32 MiB, or makes more than `size` bytes (refused as the output passes it);
/// - HashMismatch with `file.path` as subject when the output is not the file's content;
/// - Io naming `source` when it cannot be read, and `out_shown_as` when `out` cannot be written.
/// On failure `out` holds a partial output that the caller removes.
void decompress_file(const std::filesystem::path& source, const ManifestFile& file,
                     platform::File& out, const std::filesystem::path& out_shown_as);

/// The same checks without writing anything: whether `source` decompresses to `file`'s content.
void check_compressed_file(const std::filesystem::path& source, const ManifestFile& file);

} // namespace brimvale
