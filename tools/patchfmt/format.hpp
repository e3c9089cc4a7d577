#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The layout of a Brimvale patch. A patch describes NEW as a sequence of records over OLD, each
// record being (add length, insert length, seek):
//   - add: that many bytes of OLD from the current old position, each plus the next byte of the
//     difference stream (mod 256); the old position advances by the add length;
//   - insert: that many bytes taken verbatim from the literal stream;
//   - seek: a signed distance the old position moves before the next record.
// The control stream holds the records as LEB128 varints (seek zigzag-coded). The difference
// stream holds the difference bytes as runs: a varint count of zero bytes, a varint count of the
// bytes after them, and those bytes (so mostly-zero differences stay short). The literal stream
// holds bytes. Each stream is one or more zstd frames, one after another.
//
// Header, all integers little-endian:
//   magic[8]            "BVPATCH" followed by the format version byte (1)
//   flags u32           0; any other value is a format this reader does not know
//   reserved u32        0
//   old_size u64        new_size u64
//   old_sha256[32]      new_sha256[32]
//   control u64         difference u64        literal u64      compressed sizes of the streams
// followed by the three streams in that order and nothing else.
namespace brimvale::patch {

inline constexpr std::string_view magic{"BVPATCH\x01", 8};
inline constexpr std::size_t header_size = 8 + 4 + 4 + 8 + 8 + 32 + 32 + 8 * 3;
/// The zstd window of every stream (1 MiB): the diff writes no larger one, and the applier refuses
/// a frame that declares a larger one as damaged, so a patch's streams hold a few megabytes at
/// most.
inline constexpr int stream_window_log = 20;

using Digest = std::array<unsigned char, 32>;

struct Header {
    std::uint32_t flags = 0;
    std::uint64_t old_size = 0;
    std::uint64_t new_size = 0;
    Digest old_sha256{};
    Digest new_sha256{};
    std::array<std::uint64_t, 3> stream_sizes{};
};

/// True when `bytes` begins with the magic of this format (any version).
inline bool has_magic(std::string_view bytes) {
    return bytes.size() >= 7 && bytes.substr(0, 7) == magic.substr(0, 7);
}

std::array<char, header_size> write_header(const Header& header);
/// Reads the fields; checks nothing but the exact magic and version (see apply.cpp).
Header read_header(const std::array<char, header_size>& bytes);

} // namespace brimvale::patch
