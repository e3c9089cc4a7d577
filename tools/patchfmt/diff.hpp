#pragma once

#include <cstdint>
#include <string_view>

#include "apply.hpp"

// Making a patch of the Brimvale format (see format.hpp).
namespace brimvale::patch {

struct DiffOptions {
    /// OLD content of this size or more is matched through a hash table of its blocks instead of
    /// a suffix array. A suffix array costs 4 bytes per byte of OLD (and its construction
    /// needs OLD in memory besides), so the default keeps it at 2 GiB; the block table costs at
    /// most 512 MiB whatever the size, so a 4 GiB file is diffed in well under 2 GiB of memory.
    std::uint64_t block_hash_threshold = std::uint64_t{512} << 20;
    /// Threads for matching and compressing. The patch is the same for every count.
    unsigned workers = 1;
    /// zstd level of the three streams.
    int level = 19;
    /// Match executables through the code transform (see code_transform.hpp).
    bool code_transform = true;
};

/// Writes a patch that turns `old_bytes` into `new_bytes` to `sink` (the header first, then the
/// streams). Deterministic: the same inputs and options other than `workers` give the same bytes.
/// Throws std::bad_alloc when memory runs out and std::runtime_error when zstd refuses.
void make_patch(std::string_view old_bytes, std::string_view new_bytes, const DiffOptions& options,
                const Sink& sink);

/// The size of `bytes` compressed on their own as one zstd frame at zstd's default level: what a
/// whole download of the file could cost, against which a patch has to win. Throws
/// std::bad_alloc when memory runs out and std::runtime_error when zstd refuses.
std::uint64_t compressed_size(std::string_view bytes);

} // namespace brimvale::patch
