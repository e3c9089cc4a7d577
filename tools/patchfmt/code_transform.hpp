#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apply.hpp"

// The code transform: executables matched in a form where moved code and data cost little.
//
// An x86-64 call, jump or instruction that reads data next to the code names its target by the
// distance from itself, and data holds absolute pointers, so when a function or a table moves,
// every place that refers to it changes although nothing there did: in an executable's patch,
// that is most of the difference. So before matching, both versions are rewritten:
//   - in machine code, a 32-bit field after E8/E9 (call, jmp), 0F 80..8F (conditional jumps) or
//     after a ModRM byte that addresses memory relative to the next instruction (mod 00, r/m
//     101) of the common one-byte and 0F-prefixed opcodes becomes the target it reaches;
//   - in NEW, targets, and 64-bit words of data that point into the image, are then carried
//     through the address map to where the same bytes lie in OLD.
// The address map is a permutation of the image's addresses, built from the moves the patch's own
// records imply (NEW's bytes matched against OLD's tell where each piece of NEW came from) and
// from moves the patch names outright (sections without bytes in the file, such as .bss). So the
// call to a function that moved is written, in NEW's transform, exactly as in OLD's.
//
// The applier rewrites OLD the same way as it reads it, rebuilds NEW's transform with the records
// and turns it back into NEW on its way out. Addresses are taken relative to the image's lowest
// address and reduced modulo 2^(span_log + 1); a field whose value is not a distance within
// [-2^span_log, 2^span_log) is not a branch within the image and is left alone, as is a word that
// does not point into [base, base + 2^(span_log + 1)).
//
// Code is scanned without decoding instructions, so any bytes may look like a branch; the rewrite
// is nevertheless exactly reversible for any bytes and any layout. A rewritten value always lands
// back in the range that marks it as rewritable, and no field is rewritten whose bytes an earlier
// decision has read, so decoding takes the same decisions at the same places. Code is scanned in
// pieces of code_block bytes aligned to the file, each on its own, so that any block of OLD can be
// rewritten without the ones before it.
namespace brimvale::patch {

/// A range of a file loaded into memory: `size` bytes at file offset `offset`, at `address`;
/// machine code or data.
struct Region {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t address = 0;
    bool code = false;

    bool operator==(const Region&) const = default;
};

/// How an executable lies in memory: the ranges of the file that are loaded (sorted by offset,
/// disjoint, each non-empty and inside the file) and the image's lowest address, which addresses
/// are taken relative to. No regions: not an executable, left as it is.
struct FileLayout {
    std::uint64_t base = 0;
    std::vector<Region> regions;

    bool operator==(const FileLayout&) const = default;
};

/// `size` bytes at NEW's address `from` lie at OLD's address `to` (both relative to the bases).
struct Move {
    std::uint64_t from = 0;
    std::uint64_t size = 0;
    std::uint64_t to = 0;

    bool operator==(const Move&) const = default;
};

/// What a patch records of its transform.
struct CodeTransform {
    unsigned span_log = 0;
    /// Moves are taken from the records that match at least this many bytes; 0: none are.
    std::uint64_t min_move = 0;
    FileLayout old_layout;
    FileLayout new_layout;
    /// Moves named outright, after those of the records.
    std::vector<Move> moves;

    bool operator==(const CodeTransform&) const = default;
};

inline constexpr unsigned min_span_log = 12;
inline constexpr unsigned max_span_log = 31;
/// The most regions of a file, and moves named outright, that a transform may hold.
inline constexpr std::size_t max_regions = 1024;
inline constexpr std::size_t max_named_moves = 256;
/// The most moves the records may give (what bounds the address map's memory).
inline constexpr std::size_t max_moves = std::size_t{1} << 18;
/// The largest parameters a patch may hold.
inline constexpr std::uint32_t max_transform_size =
    1 + 8 + 2 * (8 + 4 + 25 * max_regions) + 4 + 24 * max_named_moves;
/// The size of the pieces code is scanned in; a multiple of every block size the applier reads.
inline constexpr std::size_t code_block = 4096;

/// An executable as the transform sees it: its layout, the extent of its image above the base,
/// and its sections by name.
struct Executable {
    struct Section {
        std::string name;
        std::uint64_t address = 0;
        std::uint64_t size = 0;
        bool has_bytes = true;
    };
    FileLayout layout;
    std::uint64_t span = 0;
    std::vector<Section> sections;
};

/// An ELF or PE executable for x86-64, from its section headers (or, without them, its
/// segments). No regions for any other content, a damaged header included.
Executable read_executable(std::string_view file);

/// The transform a patch from `old_bytes` to `new_bytes` uses (min_move still 0), or none (no
/// regions) unless both are executables.
CodeTransform plan_transform(std::string_view old_bytes, std::string_view new_bytes);

/// The parameters as the patch stores them, and back. read_transform checks them against the
/// sizes of OLD and NEW and throws PatchError (damaged) when they do not fit.
std::string write_transform(const CodeTransform& transform);
CodeTransform read_transform(std::string_view bytes, std::uint64_t old_size,
                             std::uint64_t new_size);

/// A permutation of the addresses [0, 2^(span_log + 1)) that moves NEW's addresses to OLD's.
class AddressMap {
public:
    /// The identity.
    AddressMap() = default;
    /// Candidates in order of preference. Among moves whose NEW ranges overlap, the one that
    /// starts first (the earlier candidate at the same start) is kept; then among those whose
    /// OLD ranges overlap, likewise. Moves outside the addresses are dropped. The addresses
    /// outside all moves map, in order, onto those outside their targets.
    AddressMap(const std::vector<Move>& candidates, unsigned span_log);

    bool identity() const { return by_from_.empty(); }
    std::uint64_t forward(std::uint64_t address) const;
    std::uint64_t backward(std::uint64_t address) const;

private:
    struct Piece {
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        std::uint64_t image = 0;
        std::uint64_t before = 0; // total size of the pieces before this one
    };
    static std::uint64_t carry(const std::vector<Piece>& from, const std::vector<Piece>& to,
                               std::uint64_t address);

    std::vector<Piece> by_from_;
    std::vector<Piece> by_to_;
};

/// Gathers the moves that matched bytes imply: NEW's `length` bytes at `new_offset` were found
/// at OLD's `old_offset`. Throws PatchError (damaged) beyond max_moves.
class MoveCollector {
public:
    MoveCollector(const CodeTransform& transform);
    void add(std::uint64_t new_offset, std::uint64_t old_offset, std::uint64_t length);
    /// The moves gathered, then the moves the transform names outright.
    std::vector<Move> finish();
    /// How many moves are kept so far.
    std::size_t size() const { return moves_.size(); }

private:
    void keep();

    const CodeTransform& transform_;
    std::vector<Move> moves_;
    Move pending_;
};

/// How one file is rewritten: its layout, the width of the targets and the address map (the
/// identity for OLD).
class FileTransform {
public:
    FileTransform(const FileLayout& layout, unsigned span_log, const AddressMap& map)
        : layout_(layout), span_log_(span_log), map_(map) {}

    /// Rewrites (encode) or restores (decode) the bytes [offset, offset + length) of the file in
    /// place. `offset` must be a multiple of code_block, and the end too unless it is the end of
    /// the file.
    void encode(std::uint64_t offset, char* bytes, std::size_t length) const;
    void decode(std::uint64_t offset, char* bytes, std::size_t length) const;

private:
    template <bool encoding> void run(std::uint64_t offset, char* bytes, std::size_t length) const;

    const FileLayout& layout_;
    unsigned span_log_;
    const AddressMap& map_;
};

/// OLD as the patch's records see it: the bytes of `old` encoded as they are read.
class EncodedInput final : public Input {
public:
    EncodedInput(Input& old, const FileTransform& transform) : old_(old), transform_(transform) {}
    std::uint64_t size() const override { return old_.size(); }
    void read_at(std::uint64_t offset, char* out, std::size_t length) override;
    /// The whole content encoded, held in memory from the first call on.
    std::string_view whole() override;

private:
    Input& old_;
    const FileTransform& transform_;
    std::vector<char> scratch_;
    std::string whole_;
};

/// Takes NEW in encoded form, piece by piece in order, and hands it on decoded.
class DecodingSink {
public:
    DecodingSink(const FileTransform& transform, const Sink& next);
    void add(std::string_view piece);
    /// Hands on what is held back: call once, after the last piece.
    void finish();

private:
    void flush();

    const FileTransform& transform_;
    const Sink& next_;
    std::vector<char> buffer_;
    std::size_t filled_ = 0;
    std::uint64_t offset_ = 0;
};

} // namespace brimvale::patch
