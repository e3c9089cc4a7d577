/*
 * Tests the code transform of the patch format. read_executable finds code and data regions in ELF
 * and PE files, AddressMap turns a list of moves into a permutation of addresses, and
 * FileTransform encodes and decodes a file's bytes through that layout and map. The round trips
 * run on this build's own programs, on random opcode-like bytes and on truncated programs, both
 * whole and in uneven pieces through EncodedInput and DecodingSink. Other tests feed damaged
 * headers and damaged transform parameters and expect them to be refused or kept in bounds. The
 * last compares make_patch sizes with the transform on and off.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "apply.hpp"
#include "code_transform.hpp"
#include "diff.hpp"
#include "executables.hpp"
#include "format.hpp"
#include "support/random_bytes.hpp"

namespace brimvale::patch {
namespace {

using test::put_le;

// Reads a whole file as binary; a path that cannot be opened yields an empty string.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The programs of this build: ELF files here, PE images in the Windows build.
std::vector<std::pair<std::string, std::string>> programs_of_this_build() {
    // BRIMVALE_TEST_EXECUTABLES is one string of paths separated by '|'; each path is paired with
    // its file's bytes.
    std::vector<std::pair<std::string, std::string>> programs;
    std::stringstream list(BRIMVALE_TEST_EXECUTABLES);
    for (std::string path; std::getline(list, path, '|');) {
        programs.emplace_back(path, read_bytes(path));
    }
    return programs;
}

// True when every region is non-empty, starts at or after the previous region's end, and ends
// within the file. For regions {0,10} and {5,5}, the second starts at 5 < 10 and fails. An empty
// layout passes.
bool inside(const FileLayout& layout, std::uint64_t file_size) {
    std::uint64_t end = 0;
    for (const Region& r : layout.regions) {
        if (r.size == 0 || r.offset < end || r.offset + r.size > file_size) {
            return false;
        }
        end = r.offset + r.size;
    }
    return true;
}

// Encoding then decoding gives the bytes back, and so does decoding then encoding (the
// transform is a permutation of all contents of a size).
void expect_round_trip(const std::string& bytes, const FileLayout& layout, unsigned span_log,
                       const AddressMap& map) {
    const FileTransform transform(layout, span_log, map);
    std::string there = bytes;
    transform.encode(0, there.data(), there.size());
    transform.decode(0, there.data(), there.size());
    EXPECT_TRUE(there == bytes);
    std::string back = bytes;
    transform.decode(0, back.data(), back.size());
    transform.encode(0, back.data(), back.size());
    EXPECT_TRUE(back == bytes);
}

TEST(CodeTransform, RoundTripsTheProgramsOfThisBuildAndRewritesTheirCalls) {
    const auto programs = programs_of_this_build();
    ASSERT_FALSE(programs.empty());
    for (const auto& [path, bytes] : programs) {
        SCOPED_TRACE(path);
        // A real program must yield regions, and all of them must lie within its bytes.
        const Executable exe = read_executable(bytes);
        ASSERT_FALSE(exe.layout.regions.empty());
        EXPECT_TRUE(inside(exe.layout, bytes.size()));
        // Summing the code regions' sizes gives the amount of code the later checks scale against,
        // and more than one page of it is required.
        std::uint64_t code = 0;
        for (const Region& r : exe.layout.regions) {
            code += r.code ? r.size : 0;
        }
        EXPECT_GT(code, 4096u);

        // Planning from a file to itself must keep that file's own layout as the new one.
        const CodeTransform transform = plan_transform(bytes, bytes);
        ASSERT_EQ(transform.new_layout, exe.layout);
        const AddressMap identity;
        // As if a release had grown by a page at the start of its image.
        const AddressMap shifted({{0, exe.span / 2, 4096}}, transform.span_log);
        for (const AddressMap* map : {&identity, &shifted}) {
            const FileTransform file(transform.new_layout, transform.span_log, *map);
            std::string encoded = bytes;
            file.encode(0, encoded.data(), encoded.size());
            std::size_t changed = 0;
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                changed += encoded[i] != bytes[i] ? 1 : 0;
            }
            // Under either map, more than one changed byte per hundred bytes of code shows that
            // the encoding altered the code.
            EXPECT_GT(changed, code / 100);

            // OLD as the applier reads it, a block or an odd piece at a time.
            MemoryInput raw(bytes);
            // EncodedInput must return, for any offset and length, the same bytes as encoding the
            // whole file at once. Odd rounds ask for up to 69,999 bytes and even rounds for
            // exactly 4096, each cut at the file's end.
            EncodedInput input(raw, file);
            // A fixed seed gives the same offsets and lengths on every run.
            std::mt19937 random(7);
            for (int i = 0; i < 200; ++i) {
                const std::size_t at = random() % bytes.size();
                const std::size_t length =
                    std::min<std::size_t>(bytes.size() - at, i % 2 ? random() % 70000 : 4096);
                std::string piece(length, '\0');
                input.read_at(at, piece.data(), length);
                ASSERT_TRUE(piece == encoded.substr(at, length)) << at << " " << length;
            }
            // NEW as the applier makes it, in pieces of any size, turned back.
            std::string out;
            const Sink sink = [&](std::string_view piece) { out.append(piece); };
            // Decoded pieces go to sink; finish is called after the last piece, and only then is
            // out compared with the original.
            DecodingSink decoding(file, sink);
            for (std::size_t at = 0; at < encoded.size();) {
                // Two times in three the piece is up to 8,999 bytes and may be empty; otherwise it
                // is a single byte, so the cuts fall at arbitrary points.
                const std::size_t take =
                    std::min<std::size_t>(encoded.size() - at, random() % 3 ? random() % 9000 : 1);
                decoding.add(std::string_view(encoded).substr(at, take));
                at += take;
            }
            decoding.finish();
            EXPECT_TRUE(out == bytes);
        }
    }
}

// Bytes where every position may look like the start of a rewritable instruction.
std::string opcode_soup(std::size_t size, unsigned seed) {
    static const unsigned char alphabet[] = {0xE8, 0xE9, 0x0F, 0x80, 0x85, 0x8F, 0x8B, 0x8D,
                                             0x05, 0x15, 0x25, 0x3D, 0xFF, 0x00, 0x48, 0x10};
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        const unsigned pick = random();
        // A quarter of the bytes take bits 8 to 15 of pick as a random value, and the rest are
        // drawn from the sixteen-entry alphabet.
        byte = static_cast<char>(pick % 4 == 0 ? pick >> 8 : alphabet[(pick >> 8) % 16]);
    }
    return bytes;
}

// Moves that overlap one another, reach past the addresses, and are empty.
std::vector<Move> tangled_moves(unsigned span_log, unsigned seed) {
    std::mt19937_64 random(seed);
    // Addresses run over twice the span: for span_log 12 that is 8192, with move lengths below
    // 1024.
    const std::uint64_t size = std::uint64_t{2} << span_log;
    std::vector<Move> moves;
    for (int i = 0; i < 60; ++i) {
        moves.push_back({random() % size, random() % (size / 8), random() % size});
    }
    // Two fixed moves follow: one starting 10 before the end but 100 long, and one of length zero.
    moves.push_back({size - 10, 100, 0});
    moves.push_back({5, 0, 9});
    return moves;
}

TEST(CodeTransform, RoundTripsAnyBytesWithAnyLayout) {
    const std::string soup = opcode_soup(50000, 1);
    std::string pointers = soup;
    // Every aligned eight-byte slot becomes a little-endian value from 0x10000 up to below
    // 0x30000, so the data is full of values that fall inside or beyond the region at 0x10000.
    for (std::size_t at = 0; at + 8 <= pointers.size(); at += 8) {
        put_le(pointers, at, 0x10000 + (at * 2654435761u) % 0x20000, 8);
    }
    const std::string real = programs_of_this_build().front().second;
    struct Case {
        std::string name;
        std::string bytes;
        FileLayout layout;
        unsigned span_log;
    };
    // span_log 12 and 31 are the narrowest and widest target widths tried. The odd-pieces layout
    // leaves gaps before the first region and after the second and third, and gives the third a
    // lower address than the second.
    std::vector<Case> cases = {
        {"all code, narrow targets", soup, {0x400000, {{0, soup.size(), 0x400000, true}}}, 12},
        {"all code, widest targets", soup, {0, {{0, soup.size(), 0, true}}}, 31},
        {"code and data in odd pieces",
         soup,
         {0x1000,
          {{3, 4093, 0x1003, true},
           {4096, 5000, 0x3000, false},
           {9101, 3, 0x0, true},
           {9200, soup.size() - 9200, 0x9000, true}}},
         17},
        {"pointers everywhere", pointers, {0x10000, {{0, pointers.size(), 0x10000, false}}}, 16},
    };
    // Cut at 100 bytes, at a third, and one byte short of the end, the program must still give
    // regions within the shorter file, and the transform must round-trip whatever layout comes
    // back.
    for (const std::size_t cut : {std::size_t{100}, real.size() / 3, real.size() - 1}) {
        const std::string part = real.substr(0, cut);
        const Executable exe = read_executable(part);
        EXPECT_TRUE(inside(exe.layout, part.size()));
        cases.push_back({"a program cut at " + std::to_string(cut), part, exe.layout, 24});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const AddressMap& map :
             {AddressMap(), AddressMap(tangled_moves(c.span_log, 3), c.span_log)}) {
            expect_round_trip(c.bytes, c.layout, c.span_log, map);
        }
    }
}

TEST(CodeTransform, ReadsOnlyTheHeadersThatHold) {
    // One small program is built into an ELF and a PE, and the cases then damage one header field
    // at a time.
    const test::Program code = test::program(20, 0x401000, 0x480000);
    const std::string elf = test::elf(code, 0x401000, 0x480000);
    const std::string pe = test::pe(code, 0x1000, 0x80000);
    // Returns a copy with value written little-endian over width bytes at offset at.
    const auto patched = [](std::string bytes, std::size_t at, std::uint64_t value, int width) {
        put_le(bytes, at, value, width);
        return bytes;
    };
    // Of a damaged header, only that nothing outside the file is taken is certain.
    enum Expect { yes, no, either };
    const struct {
        const char* name;
        std::string bytes;
        Expect executable;
    } cases[] = {
        {"ELF", elf, yes},
        {"PE", pe, yes},
        {"ELF for another machine", patched(elf, 18, 3, 2), no},
        {"ELF of 32 bits", patched(elf, 4, 1, 1), no},
        {"ELF with its section table past the end", patched(elf, 40, std::uint64_t{1} << 62, 8),
         no},
        {"ELF that claims 65535 sections", patched(elf, 60, 0xFFFF, 2), yes},
        {"ELF with a section past the end", patched(elf, elf.size() - 3 * 64 + 24, 1 << 30, 8),
         yes},
        {"ELF cut inside its section table", elf.substr(0, elf.size() - 100), yes},
        {"PE for another machine", patched(pe, 0x44, 0x14C, 2), no},
        {"PE with its header past the end", patched(pe, 0x3C, 0x7FFFFFF0, 4), no},
        {"PE that claims 65535 sections", patched(pe, 0x46, 0xFFFF, 2), either},
        {"PE with a section past the end", patched(pe, 0x148 + 20, 0x7FFFFF00, 4), no},
        {"not an executable", std::string(4096, 'x'), no},
        {"empty", "", no},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Executable exe = read_executable(c.bytes);
        // either leaves the region count unchecked, yet every case, either included, must keep its
        // regions inside the file.
        if (c.executable != either) {
            EXPECT_EQ(!exe.layout.regions.empty(), c.executable == yes);
        }
        EXPECT_TRUE(inside(exe.layout, c.bytes.size()));
    }
    // In the intact ELF the code region starts at file offset 64 with data directly after it, the
    // base equals the code address, and the third of its three sections, .bss, has no bytes in the
    // file.
    const Executable exe = read_executable(elf);
    ASSERT_EQ(exe.layout.regions.size(), 2u);
    EXPECT_EQ(exe.layout.regions[0], (Region{64, code.code.size(), 0x401000, true}));
    EXPECT_EQ(exe.layout.regions[1],
              (Region{64 + code.code.size(), code.data.size(), 0x480000, false}));
    EXPECT_EQ(exe.layout.base, 0x401000u);
    ASSERT_EQ(exe.sections.size(), 3u);
    EXPECT_EQ(exe.sections[2].name, ".bss");
    EXPECT_FALSE(exe.sections[2].has_bytes);
}

TEST(CodeTransform, TheAddressMapIsAPermutationThatKeepsItsMoves) {
    const unsigned span_log = 12;
    const std::uint64_t size = std::uint64_t{2} << span_log;
    // Disjoint in both their sources and their targets, so all three moves must survive unchanged.
    const std::vector<Move> disjoint = {{100, 50, 3000}, {200, 1000, 150}, {5000, 10, 8000}};
    // In the overlapping case {120,500,6000} covers sources 120 to 619 and overlaps {100,50,3000}.
    // The target of {1000,20,6100} falls inside 6000 to 6499, and {8000,300,0} runs to 8299, past
    // 8192, so only the 500-long move is kept.
    const struct {
        const char* name;
        std::vector<Move> moves;
        std::vector<Move> kept;
    } cases[] = {
        {"no moves", {}, {}},
        {"disjoint moves", disjoint, disjoint},
        // The larger of two overlapping moves wins; a move past the end is dropped.
        {"overlapping moves",
         {{100, 50, 3000}, {120, 500, 6000}, {1000, 20, 6100}, {8000, 300, 0}},
         {{120, 500, 6000}}},
        {"tangled moves", tangled_moves(span_log, 5), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every one of the 8,192 addresses must map inside the range, no two to the same image,
        // and backward must undo forward. This holds even for the tangled moves, whose kept list
        // is empty.
        const AddressMap map(c.moves, span_log);
        std::set<std::uint64_t> images;
        for (std::uint64_t address = 0; address < size; ++address) {
            const std::uint64_t image = map.forward(address);
            ASSERT_LT(image, size);
            images.insert(image);
            ASSERT_EQ(map.backward(image), address);
        }
        EXPECT_EQ(images.size(), size);
        for (const Move& move : c.kept) {
            for (std::uint64_t i = 0; i < move.size; ++i) {
                ASSERT_EQ(map.forward(move.from + i), move.to + i);
            }
        }
    }
}

TEST(CodeTransform, ParametersRoundTripAndDamagedOnesAreRefused) {
    const std::string old_file =
        test::elf(test::program(50, 0x401000, 0x480000), 0x401000, 0x480000);
    const std::string new_file =
        test::elf(test::program(50, 0x401000, 0x480000, 5, 48), 0x401000, 0x480000);
    CodeTransform transform = plan_transform(old_file, new_file);
    // min_move set to 16 must come back through write_transform and read_transform, as checked by
    // the equality below.
    transform.min_move = 16;
    ASSERT_EQ(transform.moves.size(), 1u); // .bss
    const std::string bytes = write_transform(transform);
    EXPECT_EQ(read_transform(bytes, old_file.size(), new_file.size()), transform);

    // span_log at 0, min_move at 1, OLD's base at 9, its count at 17, its regions from 21.
    const auto changed = [&](std::size_t at, std::uint64_t value, int width) {
        std::string b = bytes;
        put_le(b, at, value, width);
        return b;
    };
    // Each region record takes 25 bytes, with size at +8 and the kind byte at +24, so swapping the
    // first 25 bytes with the next 25 exchanges the first two regions.
    const std::size_t region = 21;
    std::string swapped = bytes;
    std::swap_ranges(swapped.begin() + region, swapped.begin() + region + 25,
                     swapped.begin() + region + 25);
    // The region count is a four-byte field at 17 and the move count a four-byte field 28 bytes
    // before the end. The past-the-old-file case keeps the bytes intact but halves the old size it
    // is checked against.
    const struct {
        const char* name;
        std::string bytes;
        std::uint64_t old_size;
        const char* message;
    } cases[] = {
        {"cut short", bytes.substr(0, bytes.size() - 1), old_file.size(), "is cut short"},
        {"empty", "", old_file.size(), "is cut short"},
        {"longer than its parts", bytes + "x", old_file.size(), "is longer than its parts"},
        {"targets too narrow", changed(0, min_span_log - 1, 1), old_file.size(),
         "unknown target width"},
        {"targets too wide", changed(0, max_span_log + 1, 1), old_file.size(),
         "unknown target width"},
        {"a region past the old file", bytes, old_file.size() / 2, "outside its file"},
        {"an empty region", changed(region + 8, 0, 8), old_file.size(), "outside its file"},
        {"regions out of order", swapped, old_file.size(), "outside its file"},
        {"a region of an unknown kind", changed(region + 24, 2, 1), old_file.size(),
         "unknown kind"},
        {"too many regions", changed(17, max_regions + 1, 4), old_file.size(), "too many regions"},
        {"too many moves", changed(bytes.size() - 28, max_named_moves + 1, 4), old_file.size(),
         "too many moves"},
    };
    // Each damaged form must throw a PatchError of kind damaged whose message contains the
    // expected words; a normal return fails the case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read_transform(c.bytes, c.old_size, new_file.size());
            ADD_FAILURE() << "read";
        } catch (const PatchError& error) {
            EXPECT_EQ(error.problem(), Problem::damaged);
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// make and applied collect the pieces handed to their callbacks into one string.
std::string make(std::string_view old, std::string_view next, const DiffOptions& options) {
    std::string patch;
    make_patch(old, next, options, [&](std::string_view piece) { patch.append(piece); });
    return patch;
}

std::string applied(std::string_view old, std::string_view patch) {
    std::string out;
    apply(old, patch, [&](std::string_view piece) { out.append(piece); });
    return out;
}

TEST(CodeTransform, ExecutablesWhoseCodeMovedGiveSmallPatches) {
    const std::uint64_t image = 0x140000000;
    const std::string elf_old =
        test::elf(test::program(3000, 0x401000, 0x480000), 0x401000, 0x480000);
    // Flipping one bit of the middle byte changes the file without moving any code.
    std::string elf_touched = elf_old;
    elf_touched[elf_touched.size() / 2] ^= 0x20;
    const struct {
        const char* name;
        std::string old_file;
        std::string new_file;
        unsigned char version;
    } cases[] = {
        {"ELF", elf_old,
         test::elf(test::program(3000, 0x401000, 0x480000, 100, 48), 0x401000, 0x480000),
         transform_version},
        {"PE", test::pe(test::program(3000, 0x1000, 0x80000, 0, 0, image), 0x1000, 0x80000),
         test::pe(test::program(3000, 0x1000, 0x80000, 100, 48, image), 0x1000, 0x80000),
         transform_version},
        // Where nothing moved, the transform would not pay for itself.
        {"ELF with one byte changed", elf_old, elf_touched, plain_version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiffOptions plain;
        plain.code_transform = false;
        // Byte 7 of each patch holds its format version: default options may choose the transform,
        // while code_transform off gives plain for every case here.
        const std::string with = make(c.old_file, c.new_file, {});
        const std::string without = make(c.old_file, c.new_file, plain);
        EXPECT_EQ(static_cast<unsigned char>(with[7]), c.version);
        EXPECT_EQ(static_cast<unsigned char>(without[7]), plain_version);
        if (c.version == transform_version) {
            // Every call and load after the first edit changed; with the transform, none did.
            EXPECT_LT(with.size() * 4, without.size()) << with.size() << " " << without.size();
        } else {
            // When the transform is not chosen, the default patch is byte for byte the plain one.
            EXPECT_TRUE(with == without);
        }
        // Both patches must rebuild the new file exactly from the old one.
        EXPECT_TRUE(applied(c.old_file, with) == c.new_file);
        EXPECT_TRUE(applied(c.old_file, without) == c.new_file);
    }
}

} // namespace
} // namespace brimvale::patch
