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
//   magic[8]            "BVPATCH" followed by the format version byte (1 or 2)
//   flags u32           version 1: 0. Version 2: bit 0 when the code transform applies
//   transform u32       version 1: 0. Version 2: the size of the transform's parameters
//   old_size u64        new_size u64
//   old_sha256[32]      new_sha256[32]          of the files themselves, not their transforms
//   control u64         difference u64        literal u64      compressed sizes of the streams
// followed, in version 2, by the transform's parameters (see code_transform.hpp), then by the
// three streams in that order and nothing else. With the code transform, the records describe
// NEW's transform over OLD's transform. A patch without a transform is written as version 1,
// which appliers older than the transform read too.
namespace brimvale::patch {

inline constexpr std::string_view magic_prefix{"BVPATCH", 7};
inline constexpr unsigned char plain_version = 1;
inline constexpr unsigned char transform_version = 2;
inline constexpr std::uint32_t code_transform_flag = 1;
inline constexpr std::size_t header_size = 8 + 4 + 4 + 8 + 8 + 32 + 32 + 8 * 3;
/// The zstd window of every stream (1 MiB): the diff writes no larger one, and the applier refuses
/// a frame that declares a larger one as damaged, so a patch's streams hold a few megabytes at
/// most.
inline constexpr int stream_window_log = 20;

using Digest = std::array<unsigned char, 32>;

struct Header {
    unsigned char version = plain_version;
    std::uint32_t flags = 0;
    std::uint32_t transform_size = 0;
    std::uint64_t old_size = 0;
    std::uint64_t new_size = 0;
    Digest old_sha256{};
    Digest new_sha256{};
    std::array<std::uint64_t, 3> stream_sizes{};
};

/// True when `bytes` begins with the magic of this format (any version).
inline bool has_magic(std::string_view bytes) {
    return bytes.substr(0, magic_prefix.size()) == magic_prefix;
}

std::array<char, header_size> write_header(const Header& header);
/// Reads the fields; checks nothing (see apply.cpp).
Header read_header(const std::array<char, header_size>& bytes);

} // namespace brimvale::patch
