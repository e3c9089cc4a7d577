#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "apply.hpp"
#include "code_transform.hpp"
#include "core/model/digest.hpp"
#include "diff.hpp"
#include "executables.hpp"
#include "format.hpp"
#include "support/random_bytes.hpp"

namespace brimvale::patch {
namespace {

using test::random_bytes;

// Something like machine code: a few opcodes and 32-bit addresses that move when code is
// inserted before them, the case the diff is tuned for.
std::string code_like(std::size_t instructions, std::uint32_t shift, unsigned seed) {
    std::mt19937 generator(seed);
    std::string code;
    for (std::size_t i = 0; i < instructions; ++i) {
        const unsigned kind = generator() % 4;
        code.push_back(static_cast<char>("\x48\xE8\x8B\x0F"[kind]));
        code.push_back(static_cast<char>(0x80 + i % 7));
        if (kind == 1) {
            const std::uint32_t target = static_cast<std::uint32_t>(i * 13) + shift;
            for (int b = 0; b < 4; ++b) {
                code.push_back(static_cast<char>(target >> (8 * b)));
            }
        }
    }
    return code;
}

std::string make(std::string_view old, std::string_view next, DiffOptions options = {}) {
    std::string patch;
    make_patch(old, next, options, [&](std::string_view piece) { patch.append(piece); });
    return patch;
}

std::string applied(std::string_view old, std::string_view patch) {
    std::string out;
    apply(old, patch, [&](std::string_view piece) { out.append(piece); });
    return out;
}

struct Pair {
    const char* name;
    std::string old;
    std::string next;
};

std::vector<Pair> pairs() {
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
    one_byte[123456] = static_cast<char>(one_byte[123456] ^ 0x10);
    std::string moved = base.substr(150000) + base.substr(50000, 100000) + base.substr(0, 50000);
    std::string overwritten = base;
    overwritten.replace(70000, 3000, random_bytes(3000, 9));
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

TEST(PatchFormat, RoundTripsThroughBothMatchers) {
    for (const Pair& pair : pairs()) {
        SCOPED_TRACE(pair.name);
        DiffOptions suffixes;
        DiffOptions blocks;
        // Every old file is "large": the block hash path, cheaply.
        blocks.block_hash_threshold = 0;
        for (const DiffOptions& options : {suffixes, blocks}) {
            const std::string patch = make(pair.old, pair.next, options);
            EXPECT_TRUE(has_magic(patch));
            EXPECT_TRUE(applied(pair.old, patch) == pair.next);
        }
    }
}

TEST(PatchFormat, PatchesAreSmallAndTheSameForAnyWorkerCount) {
    const std::string old = code_like(200000, 0, 7);
    const std::string next = old.substr(0, 300000) + code_like(1000, 5, 8) + old.substr(300000);
    DiffOptions one;
    DiffOptions two;
    two.workers = 2;
    const std::string patch = make(old, next, one);
    EXPECT_TRUE(make(old, next, two) == patch);
    EXPECT_LT(patch.size() * 20, next.size());
    // Moved blocks of a large file through the block hash path cost little more than their
    // records; its difference stream spans several zstd frames.
    const std::string data = random_bytes(5 << 20, 10);
    const std::string shuffled =
        data.substr(2 << 20) + data.substr(0, 1 << 20) + "inserted" + data.substr(1 << 20, 1 << 20);
    DiffOptions blocks;
    blocks.block_hash_threshold = 1 << 20;
    blocks.workers = 2;
    const std::string moved = make(data, shuffled, blocks);
    EXPECT_LT(moved.size(), 4096u);
    EXPECT_TRUE(applied(data, moved) == shuffled);
}

// Builds a patch by hand, stream by stream, so that tests can break one part at a time.
struct Parts {
    std::string control;
    std::string difference;
    std::string literal;
    int window_log = 0; // 0: zstd's choice
};

std::string frame(const std::string& raw, int window_log) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    if (window_log > 0) {
        // Without a content size the frame must declare its window.
        ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    }
    std::string out(ZSTD_compressBound(raw.size()) + 64, '\0');
    ZSTD_inBuffer input{raw.data(), raw.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // Input given before the end is not taken as the content size, so the window stays.
    ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
    ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

Digest sha256(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish();
}

std::string assemble(const std::string& old, const std::string& next, const Parts& parts) {
    Header header;
    header.old_size = old.size();
    header.new_size = next.size();
    header.old_sha256 = sha256(old);
    header.new_sha256 = sha256(next);
    const std::string streams[] = {frame(parts.control, 0),
                                   frame(parts.difference, parts.window_log),
                                   frame(parts.literal, 0)};
    for (int i = 0; i < 3; ++i) {
        header.stream_sizes[static_cast<std::size_t>(i)] = streams[i].size();
    }
    const auto bytes = write_header(header);
    return std::string(bytes.data(), bytes.size()) + streams[0] + streams[1] + streams[2];
}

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

struct Refusal {
    std::string name;
    std::string old;
    std::string patch;
    Problem problem;
};

TEST(PatchFormat, RefusesDamagedPatchesAndTheWrongOldContent) {
    const std::string old = code_like(100000, 0, 11);
    const std::string next = old.substr(0, 90000) + "changed" + old.substr(95000) + "tail";
    const std::string patch = make(old, next);
    const Header header = [&] {
        std::array<char, header_size> bytes{};
        std::copy_n(patch.data(), header_size, bytes.data());
        return read_header(bytes);
    }();
    const std::size_t stream_start[] = {header_size, header_size + header.stream_sizes[0],
                                        header_size + header.stream_sizes[0] +
                                            header.stream_sizes[1]};
    const auto flipped = [&](std::size_t at) {
        std::string p = patch;
        p[at] = static_cast<char>(p[at] ^ 0x04);
        return p;
    };
    const auto with_header = [&](const std::function<void(Header&)>& change) {
        Header h = header;
        change(h);
        const auto bytes = write_header(h);
        return std::string(bytes.data(), bytes.size()) + patch.substr(header_size);
    };
    std::string other_old = old;
    other_old[5000] = static_cast<char>(other_old[5000] ^ 1);

    // Hand-made patches: "ab" from nothing but literal bytes, then broken records.
    const std::string ab = "ab";
    const auto hand = [&](const std::string& control, const std::string& literal,
                          const std::string& base = "xyz") {
        return assemble(base, ab, {control, "", literal});
    };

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
             p[7] = 3;
             return p;
         }(),
         Problem::not_a_patch},
        {"only a header", old, patch.substr(0, header_size), Problem::damaged},
        {"cut inside the header", old, patch.substr(0, 20), Problem::damaged},
        {"not a patch", old, "plain text, not a patch at all", Problem::not_a_patch},
        {"empty", old, "", Problem::empty},
        {"window over the limit", "xyz",
         assemble("xyz", "xyz", {varints({3, 0, 0}), varints({3, 0}), "", 28}),
         Problem::window_too_large},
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
    for (std::size_t cut :
         {header_size + 1, stream_start[1] + 3, stream_start[2] + 2, patch.size() - 1}) {
        cases.push_back(
            {"truncated at " + std::to_string(cut), old, patch.substr(0, cut), Problem::damaged});
    }
    const char* stream_names[] = {"control", "difference", "literal"};
    for (std::size_t s = 0; s < 3; ++s) {
        const std::size_t size = header.stream_sizes[s];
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
    const std::string new_program =
        test::elf(test::program(200, 0x401000, 0x480000, 20, 16), 0x401000, 0x480000);
    const std::string transformed = make(old_program, new_program);
    ASSERT_EQ(static_cast<unsigned char>(transformed[7]), transform_version);
    const auto transformed_with = [&](std::size_t at, unsigned char value) {
        std::string p = transformed;
        p[at] = static_cast<char>(value);
        return p;
    };
    const std::size_t flags_at = 8;
    const std::size_t transform_size_at = 12;
    const std::size_t parameters_at = header_size;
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
    for (const auto& [name, bytes] : transform_cases) {
        cases.push_back({name, old_program, bytes, Problem::damaged});
    }

    // The hand-made patch itself is sound.
    EXPECT_EQ(applied("xyz", hand(varints({0, 2, 0}), "ab")), "ab");
    EXPECT_EQ(
        applied("xay", assemble("xay", ab, {varints({0, 0, 2, 1, 1, 0}), varints({1, 0}), "b"})),
        "ab");

    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            applied(c.old, c.patch);
            ADD_FAILURE() << "applied";
        } catch (const PatchError& error) {
            EXPECT_EQ(static_cast<int>(error.problem()), static_cast<int>(c.problem))
                << error.what();
        }
    }
}

} // namespace
} // namespace brimvale::patch
