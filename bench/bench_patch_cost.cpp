// Writes the inputs of bench/patch_cost.sh into DIR: an old file and a well-formed new version of
// it (from which the script makes the ordinary patches), and patches crafted to cost as much as
// their format lets them, each beside the file it must produce. Every output is MIB MiB.
//
//   bench_patch_cost DIR [MIB]        (default 16)
//
// Brimvale patches (.bvp):
//   thrash   one-byte records jumping between two blocks of OLD 1 MiB apart (the blocks share a
//            slot of a direct-mapped cache of 256 blocks)
//   stride   one-byte records stepping 4097 bytes through the whole of OLD, round and round: no
//            cache smaller than OLD holds what they use
//   windows  every stream decoding to more than its 1 MiB window (16-byte records of random bytes)
//   wide     three streams declaring 128 MiB windows (refused)
// zstd "patch-from" patches (.zst), the new file compressed with OLD as its prefix:
//   zstd-max    declaring a 128 MiB window, the largest accepted
//   zstd-2g     declaring a 2 GiB window (refused)
//   zstd-flood  1 GiB of zeros (refused past the expected size)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <zstd.h>

#include "core/model/digest.hpp"
#include "format.hpp"

namespace fs = std::filesystem;
using namespace brimvale;

namespace {

fs::path dir;

void write(const std::string& name, std::string_view bytes) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "bench_patch_cost: cannot write %s\n", (dir / name).c_str());
        std::exit(1);
    }
}

std::string noise(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
    for (char& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<char>(x >> 32);
    }
    return bytes;
}

void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void put_record(std::string& control, std::uint64_t add, std::uint64_t insert, std::int64_t seek) {
    put_varint(control, add);
    put_varint(control, insert);
    put_varint(control,
               (static_cast<std::uint64_t>(seek) << 1) ^ static_cast<std::uint64_t>(seek >> 63));
}

// One zstd frame without a content size; `prefix`, if any, is the compressor's prefix.
std::string frame(std::string_view raw, int window_log, std::string_view prefix = {}) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    if (!prefix.empty()) {
        // As `zstd --patch-from` does: long-distance matching finds the new file's matches
        // anywhere in the old one.
        ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
        ZSTD_CCtx_refPrefix(context, prefix.data(), prefix.size());
    }
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    const std::size_t size =
        ZSTD_compress2(context, out.data(), out.size(), raw.data(), raw.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size)) {
        std::fprintf(stderr, "bench_patch_cost: zstd: %s\n", ZSTD_getErrorName(size));
        std::exit(1);
    }
    out.resize(size);
    return out;
}

// The frame declaring a window of 2^log bytes (its window descriptor follows the magic and flags).
std::string declaring_window(std::string frame, int log) {
    frame[5] = static_cast<char>((log - 10) << 3);
    return frame;
}

patch::Digest sha256(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish();
}

std::string brimvale_patch(std::string_view old, std::string_view next, std::string_view control,
                           std::string_view difference, std::string_view literal,
                           int window_log = patch::stream_window_log) {
    patch::Header header;
    header.old_size = old.size();
    header.new_size = next.size();
    header.old_sha256 = sha256(old);
    header.new_sha256 = sha256(next);
    const std::string streams[] = {
        declaring_window(frame(control, patch::stream_window_log), window_log),
        declaring_window(frame(difference, patch::stream_window_log), window_log),
        declaring_window(frame(literal, patch::stream_window_log), window_log)};
    for (std::size_t i = 0; i < 3; ++i) {
        header.stream_sizes[i] = streams[i].size();
    }
    const auto bytes = patch::write_header(header);
    return std::string(bytes.data(), bytes.size()) + streams[0] + streams[1] + streams[2];
}

// One-byte records reading OLD at the positions `next_position` gives, all differences zero.
template <typename Next>
void one_byte_records(const std::string& name, const std::string& old, std::size_t size,
                      Next next_position) {
    std::string control;
    std::string next;
    next.reserve(size);
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < size; ++i) {
        next.push_back(old[position]);
        const std::uint64_t to = next_position(position);
        put_record(control, 1, 0,
                   static_cast<std::int64_t>(to) - static_cast<std::int64_t>(position + 1));
        position = to;
    }
    std::string difference;
    put_varint(difference, size);
    put_varint(difference, 0);
    write(name + ".bvp", brimvale_patch(old, next, control, difference, ""));
    write(name + ".new", next);
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 16;
    // Up to 64 MiB, the zstd patches reach across OLD within their 128 MiB window.
    if (argc < 2 || mib < 2 || mib > 64) {
        std::fprintf(stderr, "usage: bench_patch_cost DIR [MIB]   (MIB from 2 to 64)\n");
        return 2;
    }
    dir = argv[1];
    const std::size_t size = static_cast<std::size_t>(mib) << 20;
    const std::size_t block = std::size_t{1} << 20;

    const std::string old = noise(size, 1);
    write("old", old);
    // A new version of the same size: a block inserted, one removed, a few bytes rewritten.
    std::string good = old.substr(0, size / 4) + noise(block, 2) + old.substr(size / 4);
    good.erase(size / 2, block);
    for (const std::size_t at : {std::size_t{12345}, size / 3, size - 777}) {
        good[at] = static_cast<char>(good[at] ^ 0x5A);
    }
    write("good.new", good);

    one_byte_records("thrash", old, size,
                     [&](std::uint64_t position) { return position == 0 ? block : 0; });
    one_byte_records("stride", old, size, [&](std::uint64_t position) {
        const std::uint64_t to = position + 4097;
        return to < size ? to : to - size;
    });

    {
        const std::string bytes = noise(size, 3);
        std::string control;
        std::string difference;
        std::string literal;
        std::string next;
        for (std::size_t at = 0; at < size; at += 16) {
            const std::string_view record(bytes.data() + at, 16);
            put_record(control, 8, 8, -8);
            put_varint(difference, 0);
            put_varint(difference, 8);
            difference += record.substr(0, 8);
            for (std::size_t i = 0; i < 8; ++i) {
                next.push_back(static_cast<char>(old[i] + record[i]));
            }
            literal += record.substr(8);
            next += record.substr(8);
        }
        write("windows.bvp", brimvale_patch(old, next, control, difference, literal));
        write("windows.new", next);
        write("wide.bvp", brimvale_patch(old, next, control, difference, literal, 27));
    }

    {
        // The new file reaches back across OLD, so the window covers both.
        int log = 10;
        while ((std::size_t{1} << log) < 2 * size) {
            ++log;
        }
        const std::string patch = frame(good, log, old);
        write("zstd-max.zst", declaring_window(patch, 27));
        write("zstd-2g.zst", declaring_window(patch, 31));
        const std::string zeros(std::size_t{1} << 30, '\0');
        write("zstd-flood.zst", frame(zeros, 20, old));
    }
    return 0;
}
