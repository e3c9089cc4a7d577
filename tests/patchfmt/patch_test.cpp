/*
 * Tests the patch format end to end: round trips over varied pairs of old and new content, patches
 * identical for any worker count, refusal of damaged, lying or costly patches with the right
 * Problem, and exact application of costly but sound patches, from memory and from a file. The
 * helpers build patches by hand: each of the three streams (control, difference, literal) becomes
 * one zstd frame, a Header carries both sizes, both SHA-256 digests and the stream sizes, and the
 * parts are joined in that order. Some helpers then rewrite bytes of a frame header to declare
 * another window or content size, so that a single part is broken at a time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <zstd.h>

#include "apply.hpp"
#include "code_transform.hpp"
#include "core/model/digest.hpp"
#include "diff.hpp"
#include "executables.hpp"
#include "format.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"

namespace brimvale::patch {
namespace {

using test::random_bytes;

// Something like machine code: a few opcodes and 32-bit addresses that move when code is
// inserted before them, the case the diff is tuned for.
std::string code_like(std::size_t instructions, std::uint32_t shift, unsigned seed) {
    // The generator is seeded, so one seed always gives the same run of instruction kinds; the
    // "shifted code" pair relies on this to get the same instructions with only their addresses
    // moved.
    std::mt19937 generator(seed);
    std::string code;
    for (std::size_t i = 0; i < instructions; ++i) {
        // Each instruction is one of four lead bytes and a second byte cycling through seven
        // values; only kind 1 also carries a four-byte little-endian target.
        const unsigned kind = generator() % 4;
        code.push_back(static_cast<char>("\x48\xE8\x8B\x0F"[kind]));
        code.push_back(static_cast<char>(0x80 + i % 7));
        if (kind == 1) {
            // Targets grow by 13 per instruction and all move by `shift`: with shift 3 the target
            // of instruction 10 is 133 instead of 130, so every address changes while the bytes
            // around it stay put.
            const std::uint32_t target = static_cast<std::uint32_t>(i * 13) + shift;
            for (int b = 0; b < 4; ++b) {
                code.push_back(static_cast<char>(target >> (8 * b)));
            }
        }
    }
    return code;
}

// Joins the pieces make_patch passes to its callback into one string, in the order they come.
std::string make(std::string_view old, std::string_view next, DiffOptions options = {}) {
    std::string patch;
    make_patch(old, next, options, [&](std::string_view piece) { patch.append(piece); });
    return patch;
}

// Gathers apply's output the same way; `max_size` is passed on as apply's limit on the output.
std::string applied(std::string_view old, std::string_view patch,
                    std::uint64_t max_size = no_size_limit) {
    std::string out;
    apply(
        old, patch, [&](std::string_view piece) { out.append(piece); }, max_size);
    return out;
}

// Applies with OLD in a file, as hpatchz does: read at offsets or mapped, not held in memory.
std::string applied_from_file(std::string_view old, std::string_view patch,
                              std::uint64_t max_size) {
    // The temporary directory lives until the function returns, so the file stays present and open
    // while apply reads it.
    const test::TempDir dir;
    test::write_file(dir / "old", old);
    auto file = platform::File::open_regular(dir / "old");
    // A failed open marks the test failed and returns an empty result, which the caller's
    // comparison then reports too.
    EXPECT_TRUE(file) << file.error().message();
    if (!file) {
        return {};
    }
    // OLD is read from the open file for old.size() bytes; a read failure there is reported as
    // Problem::read_old.
    FileInput old_input(*file, old.size(), Problem::read_old);
    MemoryInput patch_input(patch);
    std::string out;
    apply(
        old_input, patch_input, [&](std::string_view piece) { out.append(piece); }, max_size);
    return out;
}

// A named pair of old and new content for the round-trip test.
struct Pair {
    const char* name;
    std::string old;
    std::string next;
};

std::vector<Pair> pairs() {
    // 200000 random bytes; most pairs are edits of this one base, so each covers one kind of
    // change against the same content.
    const std::string base = random_bytes(200000, 1);
    const std::string code = code_like(60000, 0, 2);
    const std::string text = [] {
        std::string t;
        for (int i = 0; i < 4000; ++i) {
            t += "record " + std::to_string(i) + " of the world table\n";
        }
        return t;
    }();
    std::string one_byte = base;
    // Flipping bit 0x10 of a byte in the middle changes exactly one byte and keeps the size.
    one_byte[123456] = static_cast<char>(one_byte[123456] ^ 0x10);
    // Three blocks of base in reverse order: everything from 150000, then 100000 bytes from 50000,
    // then the first 50000; nothing is new, only moved.
    std::string moved = base.substr(150000) + base.substr(50000, 100000) + base.substr(0, 50000);
    std::string overwritten = base;
    // 3000 random bytes of another seed replace the same length at 70000, so the size and every
    // offset after the block stay the same.
    overwritten.replace(70000, 3000, random_bytes(3000, 9));
    // Includes empty old, empty new and both empty, where the patch must carry the whole new
    // content or nothing at all.
    return {
        {"empty old", "", base.substr(0, 5000)},
        {"empty new", base, ""},
        {"both empty", "", ""},
        {"identical", base, base},
        {"one byte changed", base, one_byte},
        {"insertion at the start", base, random_bytes(700, 3) + base},
        {"insertion at the end", base, base + random_bytes(700, 4)},
        {"deletion at the start", base, base.substr(900)},
        {"deletion at the end", base, base.substr(0, base.size() - 900)},
        {"moved blocks", base, moved},
        {"overwritten block", base, overwritten},
        {"incompressible", random_bytes(50000, 5), random_bytes(60000, 6)},
        {"shifted code", code, code.substr(0, 1000) + "\x90\x90\x90" + code_like(60000, 3, 2)},
        {"text with an edit", text, text.substr(0, 30000) + "new line\n" + text.substr(30000)},
        {"one byte each", "a", "b"},
    };
}

// Every pair must give a patch that starts with the format's magic and applies back to exactly the
// new content, under each matcher.
TEST(PatchFormat, RoundTripsThroughBothMatchers) {
    for (const Pair& pair : pairs()) {
        SCOPED_TRACE(pair.name);
        DiffOptions suffixes;
        DiffOptions blocks;
        // Every old file is "large": the block hash path, cheaply.
        blocks.block_hash_threshold = 0;
        // `suffixes` keeps the default options; `blocks` forces the block hash path.
        for (const DiffOptions& options : {suffixes, blocks}) {
            const std::string patch = make(pair.old, pair.next, options);
            EXPECT_TRUE(has_magic(patch));
            EXPECT_TRUE(applied(pair.old, patch) == pair.next);
        }
    }
}

TEST(PatchFormat, PatchesAreSmallAndTheSameForAnyWorkerCount) {
    // About 600000 bytes (two bytes per instruction, four more for a quarter of them); the new
    // content inserts about 3000 bytes of instructions with addresses moved by 5 at offset 300000.
    const std::string old = code_like(200000, 0, 7);
    const std::string next = old.substr(0, 300000) + code_like(1000, 5, 8) + old.substr(300000);
    DiffOptions one;
    DiffOptions two;
    two.workers = 2;
    const std::string patch = make(old, next, one);
    // Two workers must produce a patch byte for byte equal to one worker's, not merely one that
    // also applies.
    EXPECT_TRUE(make(old, next, two) == patch);
    // The patch must stay under a twentieth of the new content's size.
    EXPECT_LT(patch.size() * 20, next.size());
    // Moved blocks of a large file through the block hash path cost little more than their
    // records; its difference stream spans several zstd frames.
    const std::string data = random_bytes(5 << 20, 10);
    // The 5 MiB content rearranged: its last 3 MiB first, then its first MiB, eight new bytes,
    // then its second MiB.
    const std::string shuffled =
        data.substr(2 << 20) + data.substr(0, 1 << 20) + "inserted" + data.substr(1 << 20, 1 << 20);
    DiffOptions blocks;
    // With the threshold at 1 MiB, the 5 MiB old content is large enough to take the block hash
    // path.
    blocks.block_hash_threshold = 1 << 20;
    blocks.workers = 2;
    const std::string moved = make(data, shuffled, blocks);
    // Under 4 KiB for over 5 MiB of output: the moved blocks cost records, not their bytes.
    EXPECT_LT(moved.size(), 4096u);
    EXPECT_TRUE(applied(data, moved) == shuffled);
}

// Builds a patch by hand, stream by stream, so that tests can break one part at a time.
struct Parts {
    // Each stream's raw bytes before compression; assemble puts each into its own frame.
    std::string control;
    std::string difference;
    std::string literal;
};

// One zstd frame of `raw` in the window the diff writes, declaring no content size.
std::string frame(const std::string& raw) {
    // Content size off and the window of stream_window_log, as the diff writes it, so a frame from
    // here passes the applier's window check unless a test rewrites it.
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, stream_window_log);
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    // ZSTD_compress2 returns the compressed size and the buffer is cut to it; an error code is not
    // checked here.
    out.resize(ZSTD_compress2(context, out.data(), out.size(), raw.data(), raw.size()));
    ZSTD_freeCCtx(context);
    return out;
}

// The frame declaring a window of 2^log bytes instead: without a content size, the window
// descriptor is the byte after the magic and the frame header's flags.
std::string declaring_window(std::string frame, int log) {
    // Bits 7 to 5 of the frame header descriptor (content size flag and single segment flag) must
    // be zero; only then is byte 5 the window descriptor.
    EXPECT_EQ(static_cast<unsigned char>(frame[4]) & 0xE0, 0);
    // The window descriptor holds the exponent in its top five bits, window log being 10 plus the
    // exponent, with mantissa 0: for log 27 the byte is 17 << 3, declaring exactly 2^27 bytes.
    frame[5] = static_cast<char>((log - 10) << 3);
    return frame;
}

// A frame of `raw` (64 KiB to 4 GiB) declaring `declared` as its content size: compressed in a
// window smaller than `raw`, the frame holds its size in four bytes after the window descriptor.
std::string declaring_size(const std::string& raw, std::uint32_t declared) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    // A window of 2^10 bytes, smaller than `raw`, keeps the frame from being single segment, so
    // the window descriptor precedes the content size.
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 10);
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    out.resize(ZSTD_compress2(context, out.data(), out.size(), raw.data(), raw.size()));
    ZSTD_freeCCtx(context);
    // Top three bits 100 mean a four-byte content size field and no single segment flag, so the
    // size sits at bytes 6 to 9.
    EXPECT_EQ(static_cast<unsigned char>(out[4]) >> 5, 4);
    for (int i = 0; i < 4; ++i) {
        // Only the declared size changes, little-endian; the blocks still decode to raw's true
        // length.
        out[6 + static_cast<std::size_t>(i)] = static_cast<char>(declared >> (8 * i));
    }
    return out;
}

// A patch of the zstd format: `next` compressed with `old` as its prefix, declaring a window of
// 2^window_log bytes.
std::string zstd_patch(const std::string& old, const std::string& next, int window_log) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    // Compressed in a 2^20-byte window with `old` as prefix; the declared window is rewritten
    // afterwards, so it can claim more or less than was used.
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 20);
    // A referenced prefix applies only to the next compression, which follows at once.
    ZSTD_CCtx_refPrefix(context, old.data(), old.size());
    std::string out(ZSTD_compressBound(next.size()), '\0');
    out.resize(ZSTD_compress2(context, out.data(), out.size(), next.data(), next.size()));
    ZSTD_freeCCtx(context);
    return declaring_window(out, window_log);
}

Digest sha256(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish();
}

std::string assemble_frames(const std::string& old, const std::string& next,
                            const std::array<std::string, 3>& streams) {
    // Sizes and digests are the true ones, so a hand-made patch passes the header's checks and
    // reaches the part a test breaks.
    Header header;
    header.old_size = old.size();
    header.new_size = next.size();
    header.old_sha256 = sha256(old);
    header.new_sha256 = sha256(next);
    for (std::size_t i = 0; i < 3; ++i) {
        header.stream_sizes[i] = streams[i].size();
    }
    const auto bytes = write_header(header);
    // The streams follow the header back to back, in the order control, difference, literal.
    return std::string(bytes.data(), bytes.size()) + streams[0] + streams[1] + streams[2];
}

std::string assemble(const std::string& old, const std::string& next, const Parts& parts) {
    return assemble_frames(old, next,
                           {frame(parts.control), frame(parts.difference), frame(parts.literal)});
}

// Each value as a varint, seven bits at a time, lowest first, the high bit set on every byte but
// the last: 300 becomes 0xAC 0x02; values under 128 take one byte.
std::string varints(std::initializer_list<std::uint64_t> values) {
    std::string out;
    for (std::uint64_t v : values) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    return out;
}

std::uint64_t zigzag(std::int64_t seek) {
    // Zigzag form of a seek: 0, -1, 1, -2 become 0, 1, 2, 3; zigzag(-8) is 15 and zigzag(1) is 2.
    return (static_cast<std::uint64_t>(seek) << 1) ^ static_cast<std::uint64_t>(seek >> 63);
}

// An input apply must refuse by throwing PatchError with `problem`, applied with `max_size` as the
// output limit.
struct Refusal {
    std::string name;
    std::string old;
    std::string patch;
    Problem problem;
    std::uint64_t max_size = no_size_limit;
};

TEST(PatchFormat, RefusesDamagedPatchesAndTheWrongOldContent) {
    // About 300000 bytes of code-like content; `next` swaps 5000 bytes at 90000 for "changed" and
    // appends "tail".
    const std::string old = code_like(100000, 0, 11);
    const std::string next = old.substr(0, 90000) + "changed" + old.substr(95000) + "tail";
    const std::string patch = make(old, next);
    const Header header = [&] {
        std::array<char, header_size> bytes{};
        std::copy_n(patch.data(), header_size, bytes.data());
        // read_header decodes the patch's first header_size bytes; with_header changes one field
        // of this copy at a time.
        return read_header(bytes);
    }();
    // Offsets of the control, difference and literal streams: each begins where the one before
    // ends.
    const std::size_t stream_start[] = {header_size, header_size + header.stream_sizes[0],
                                        header_size + header.stream_sizes[0] +
                                            header.stream_sizes[1]};
    const auto flipped = [&](std::size_t at) {
        std::string p = patch;
        // Flips one bit, keeping the length.
        p[at] = static_cast<char>(p[at] ^ 0x04);
        return p;
    };
    const auto with_header = [&](const std::function<void(Header&)>& change) {
        Header h = header;
        change(h);
        const auto bytes = write_header(h);
        // The changed header is written again and the real patch's streams follow it, so exactly
        // one header field differs.
        return std::string(bytes.data(), bytes.size()) + patch.substr(header_size);
    };
    std::string other_old = old;
    // Same size as old with one bit changed, so only the digest tells the two apart.
    other_old[5000] = static_cast<char>(other_old[5000] ^ 1);

    // Hand-made patches: "ab" from nothing but literal bytes, then broken records.
    const std::string ab = "ab";
    // Hand-made patches make "ab" with an empty difference stream; each control record here is a
    // difference length, a literal length and a zigzag seek.
    const auto hand = [&](const std::string& control, const std::string& literal,
                          const std::string& base = "xyz") {
        return assemble(base, ab, {control, "", literal});
    };

    // Traced: in "seek outside the old content" the first record writes "a" from the literal and
    // then seeks zigzag 9, that is -5, from position 0; "record beyond the old content" asks 2
    // difference bytes of a 1-byte old; "two empty records" puts two records making nothing before
    // the real one; "oversized number" is eleven continuation bytes, more than 64 bits hold.
    std::vector<Refusal> cases = {
        {"wrong old content", other_old, patch, Problem::wrong_old},
        {"old content of another size", old + "x", patch, Problem::wrong_old},
        {"new size changed", old, with_header([](Header& h) { h.new_size += 1; }),
         Problem::damaged},
        {"old size changed", old, with_header([](Header& h) { h.old_size -= 1; }),
         Problem::wrong_old},
        {"stream size changed", old, with_header([](Header& h) { h.stream_sizes[1] += 1; }),
         Problem::damaged},
        {"unknown flags", old, with_header([](Header& h) { h.flags = 1; }), Problem::damaged},
        {"new digest changed", old, with_header([](Header& h) { h.new_sha256[0] ^= 1; }),
         Problem::damaged},
        {"newer format version", old,
         [&] {
             std::string p = patch;
             // Byte 7, after the seven magic characters, holds the format version; 3 makes the
             // input not a patch rather than a damaged one.
             p[7] = 3;
             return p;
         }(),
         Problem::not_a_patch},
        {"only a header", old, patch.substr(0, header_size), Problem::damaged},
        {"cut inside the header", old, patch.substr(0, 20), Problem::damaged},
        {"not a patch", old, "plain text, not a patch at all", Problem::not_a_patch},
        {"empty", old, "", Problem::empty},
        {"window over the limit", "xyz",
         assemble_frames("xyz", "xyz",
                         {frame(varints({3, 0, 0})),
                          declaring_window(frame(varints({3, 0})), stream_window_log + 1),
                          frame("")}),
         Problem::damaged},
        {"record beyond the new size", "xyz", hand(varints({0, 3, 0}), "abc"), Problem::damaged},
        {"record beyond the old content", "x", hand(varints({2, 0, 0}), "", "x"), Problem::damaged},
        {"seek outside the old content", "xyz", hand(varints({0, 1, 9, 0, 1, 0}), "ab"),
         Problem::damaged},
        {"two empty records", "xyz", hand(varints({0, 0, 0, 0, 0, 0, 0, 2, 0}), "ab"),
         Problem::damaged},
        {"control longer than its records", "xyz", hand(varints({0, 2, 0, 0, 1, 0}), "ab"),
         Problem::damaged},
        {"literal longer than its records", "xyz", hand(varints({0, 2, 0}), "abc"),
         Problem::damaged},
        {"literal shorter than its records", "xyz", hand(varints({0, 2, 0}), "a"),
         Problem::damaged},
        {"empty difference run", "xyz",
         assemble("xyz", "xyz", {varints({3, 0, 0}), varints({0, 0, 3, 0}), ""}), Problem::damaged},
        {"difference run beyond the records", "xyz",
         assemble("xyz", "xyz", {varints({3, 0, 0}), varints({4, 0}), ""}), Problem::damaged},
        {"oversized number", "xyz", hand(std::string(11, '\xFF'), "ab"), Problem::damaged},
    };
    // Streams and sizes that would cost more than the patch is worth: windows larger than the
    // diff writes, content sizes that lie or pass what the header allows, output past the
    // caller's limit, and a zstd patch asking for a 2 GiB window.
    const std::string run(100000, 'r');
    // One record of 100000 literal bytes, so the literal stream carries all of `run`.
    const std::string run_control = varints({0, run.size(), 0});
    // All three frames rewritten to declare 2^27-byte windows, above the window the diff writes.
    cases.push_back({"three streams declaring 128 MiB windows", "xyz",
                     assemble_frames("xyz", "xyz",
                                     {declaring_window(frame(varints({3, 0, 0})), 27),
                                      declaring_window(frame(varints({3, 0})), 27),
                                      declaring_window(frame(""), 27)}),
                     Problem::damaged});
    // The literal frame declares 70000 bytes but decodes to 100000.
    cases.push_back(
        {"a stream decoding past its declared size", "xyz",
         assemble_frames("xyz", run, {frame(run_control), frame(""), declaring_size(run, 70000)}),
         Problem::damaged});
    // The literal frame declares 0xFFFFFFFF bytes, far past the header's new size of 100000.
    cases.push_back(
        {"a stream declaring more than the new size", "xyz",
         assemble_frames("xyz", run,
                         {frame(run_control), frame(""), declaring_size(run, 0xFFFFFFFF)}),
         Problem::damaged});
    // The caller's limit is one byte under the new size.
    cases.push_back({"new size over the limit", old, patch, Problem::too_large, next.size() - 1});
    cases.push_back({"zstd patch with a 2 GiB window", old, zstd_patch(old, next, 31),
                     Problem::window_too_large});
    // 3 MiB of zeros against a limit of 1 MiB.
    cases.push_back({"zstd patch making more than the limit", old,
                     zstd_patch(old, std::string(3 << 20, '\0'), 20), Problem::too_large,
                     std::uint64_t{1} << 20});
    // Cuts one byte past the header, three bytes into the difference stream, two into the literal
    // stream, and one byte short of the end.
    for (std::size_t cut :
         {header_size + 1, stream_start[1] + 3, stream_start[2] + 2, patch.size() - 1}) {
        cases.push_back(
            {"truncated at " + std::to_string(cut), old, patch.substr(0, cut), Problem::damaged});
    }
    const char* stream_names[] = {"control", "difference", "literal"};
    for (std::size_t s = 0; s < 3; ++s) {
        const std::size_t size = header.stream_sizes[s];
        // Flips six bytes into each stream, past the frame's four-byte magic, in its middle and
        // two bytes before its end.
        for (const std::size_t at :
             {stream_start[s] + 6, stream_start[s] + size / 2, stream_start[s] + size - 2}) {
            cases.push_back({std::string("bit flip in the ") + stream_names[s] + " stream at " +
                                 std::to_string(at),
                             old, flipped(at), Problem::damaged});
        }
    }
    // Patches with the code transform, their header or parameters damaged.
    const std::string old_program =
        test::elf(test::program(200, 0x401000, 0x480000), 0x401000, 0x480000);
    // The new program edits every 20th function and puts 16 bytes before the data items, so both
    // code and data addresses move.
    const std::string new_program =
        test::elf(test::program(200, 0x401000, 0x480000, 20, 16), 0x401000, 0x480000);
    const std::string transformed = make(old_program, new_program);
    // A patch between two executables must use the code transform, marked by transform_version in
    // byte 7.
    ASSERT_EQ(static_cast<unsigned char>(transformed[7]), transform_version);
    const auto transformed_with = [&](std::size_t at, unsigned char value) {
        std::string p = transformed;
        p[at] = static_cast<char>(value);
        return p;
    };
    const std::size_t flags_at = 8;
    const std::size_t transform_size_at = 12;
    const std::size_t parameters_at = header_size;
    // Each case replaces one byte: the version at 7 back to the plain one, the flags at 8, a byte
    // of the transform's size at 12 or 15, or a byte of the parameters that start right after the
    // header.
    const std::pair<std::string, std::string> transform_cases[] = {
        {"transform flag of version 1", transformed_with(7, plain_version)},
        {"transform without its flag", transformed_with(flags_at, 0)},
        {"unknown transform flag", transformed_with(flags_at, 3)},
        {"transform size one short",
         transformed_with(transform_size_at, static_cast<unsigned char>(transformed[12] - 1))},
        {"transform size beyond the limit", transformed_with(transform_size_at + 3, 0x7F)},
        {"transform with an unknown target width", transformed_with(parameters_at, 40)},
        {"transform with a region of an unknown kind",
         transformed_with(parameters_at + 21 + 24, 7)},
        {"transform whose code lies elsewhere", transformed_with(parameters_at + 21 + 2, 0x55)},
    };
    // Each transform case must be refused as damaged against the old program.
    for (const auto& [name, bytes] : transform_cases) {
        cases.push_back({name, old_program, bytes, Problem::damaged});
    }

    // The hand-made patch itself is sound.
    EXPECT_EQ(applied("xyz", hand(varints({0, 2, 0}), "ab")), "ab");
    // Traced: the first record seeks +1 (zigzag 2) onto 'a'; the second takes one difference byte,
    // 'a' under the run of one unchanged byte, then literal "b", and seeks 0: "ab".
    EXPECT_EQ(
        applied("xay", assemble("xay", ab, {varints({0, 0, 2, 1, 1, 0}), varints({1, 0}), "b"})),
        "ab");

    // Each case must throw PatchError with its problem; returning normally fails the test.
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            apply(
                c.old, c.patch, [](std::string_view) {}, c.max_size);
            ADD_FAILURE() << "applied";
        } catch (const PatchError& error) {
            // Compared as ints so that a mismatch prints both numbers.
            EXPECT_EQ(static_cast<int>(error.problem()), static_cast<int>(c.problem))
                << error.what();
        }
    }
}

// A sound patch that costs the applier more than usual, with the exact content it must produce.
struct Costly {
    std::string name;
    std::string old;
    std::string next;
    std::string patch;
    std::uint64_t max_size = no_size_limit;
};

TEST(PatchFormat, AppliesCostlyButSoundPatchesExactly) {
    std::vector<Costly> cases;
    {
        // One-byte records jumping between two blocks of OLD 1 MiB apart, which share a slot of
        // the block cache: past a bound on what the cache reads, OLD is mapped instead.
        const std::string old = random_bytes((1 << 20) + 4096, 20);
        std::string control;
        std::string next;
        // 65536 one-byte records alternating between old[0] and old[1 << 20].
        for (std::size_t i = 0; i < (1 << 16); ++i) {
            const bool low = i % 2 == 0;
            next.push_back(old[low ? 0 : 1 << 20]);
            // Traced: after reading old[0] the position is 1 and a seek of 2^20 - 1 lands on 2^20;
            // after reading old[2^20] it is 2^20 + 1 and a seek of -(2^20) - 1 returns to 0.
            control += varints({1, 0, zigzag(low ? (1 << 20) - 1 : -(1 << 20) - 1)});
        }
        // The difference stream is one run of next.size() unchanged bytes, so each output byte
        // comes straight from old and no literal is needed.
        cases.push_back({"one-byte records thrashing the block cache", old, next,
                         assemble(old, next, {control, varints({next.size(), 0}), ""})});
    }
    {
        // Every stream fills its 1 MiB window several times over.
        const std::size_t records = 400000;
        const std::string old = random_bytes(4096, 21);
        const std::string bytes = random_bytes(16 * records, 22);
        std::string control;
        std::string difference;
        std::string literal;
        std::string next;
        // Each record adds 8 difference bytes to old[0..8), appends 8 literal bytes, then seeks -8
        // back to 0.
        for (std::size_t r = 0; r < records; ++r) {
            const std::string_view record(bytes.data() + 16 * r, 16);
            // zigzag(-8) is 15, so each record's control is three bytes: 400000 records give 1.2
            // MB of control, 4 MB of difference (two run bytes and eight others) and 3.2 MB of
            // literal, each past 1 MiB.
            control += varints({8, 8, zigzag(-8)});
            difference += varints({0, 8});
            difference += record.substr(0, 8);
            for (std::size_t i = 0; i < 8; ++i) {
                // The difference byte is added to the old byte, wrapping modulo 256.
                next.push_back(static_cast<char>(old[i] + record[i]));
            }
            literal += record.substr(8);
            next += record.substr(8);
        }
        cases.push_back({"every stream past its window", old, next,
                         assemble(old, next, {control, difference, literal})});
    }
    {
        // At the limits: the zstd format's largest window, and output of just the size allowed.
        const std::string old = random_bytes(300000, 23);
        // Two copied ranges of old around 5000 new random bytes.
        const std::string next =
            old.substr(1000, 200000) + random_bytes(5000, 24) + old.substr(0, 50000);
        cases.push_back({"zstd patch at the largest window", old, next, zstd_patch(old, next, 27),
                         next.size()});
        cases.push_back(
            {"output of just the size allowed", old, next, make(old, next), next.size()});
    }
    // Each case is applied from memory and again with OLD in a file, with the same limit.
    for (const Costly& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(applied(c.old, c.patch, c.max_size) == c.next);
        EXPECT_TRUE(applied_from_file(c.old, c.patch, c.max_size) == c.next);
    }
}

} // namespace
} // namespace brimvale::patch
