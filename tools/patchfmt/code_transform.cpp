#include "code_transform.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

namespace brimvale::patch {

namespace {

// Little-endian fields of a file's headers; nullopt when they lie beyond its end.
std::optional<std::uint64_t> field(std::string_view bytes, std::uint64_t at, int width) {
    if (at > bytes.size() || static_cast<std::uint64_t>(width) > bytes.size() - at) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return value;
}

std::uint64_t saturated_end(std::uint64_t start, std::uint64_t size) {
    return start + std::min(size, ~std::uint64_t{0} - start);
}

// Sorts the regions, clips them to the file, cuts overlaps away and joins neighbours of one kind
// that continue each other in the file and in memory.
std::vector<Region> normalise(std::vector<Region> regions, std::uint64_t file_size) {
    std::stable_sort(regions.begin(), regions.end(),
                     [](const Region& a, const Region& b) { return a.offset < b.offset; });
    std::vector<Region> out;
    for (Region region : regions) {
        if (region.offset >= file_size) {
            continue;
        }
        region.size = std::min(region.size, file_size - region.offset);
        if (!out.empty()) {
            const std::uint64_t end = out.back().offset + out.back().size;
            if (region.offset < end) {
                const std::uint64_t overlap = std::min(region.size, end - region.offset);
                region.offset += overlap;
                region.address += overlap;
                region.size -= overlap;
            }
        }
        if (region.size == 0) {
            continue;
        }
        if (!out.empty() && out.back().code == region.code &&
            out.back().offset + out.back().size == region.offset &&
            out.back().address + out.back().size == region.address) {
            out.back().size += region.size;
            continue;
        }
        if (out.size() == max_regions) {
            break;
        }
        out.push_back(region);
    }
    return out;
}

// An executable that has machine code in it, or nothing.
Executable finished(Executable exe, std::uint64_t file_size, std::uint64_t high) {
    exe.layout.regions = normalise(std::move(exe.layout.regions), file_size);
    if (std::none_of(exe.layout.regions.begin(), exe.layout.regions.end(),
                     [](const Region& r) { return r.code; })) {
        return {};
    }
    exe.span = high > exe.layout.base ? high - exe.layout.base : 0;
    return exe;
}

constexpr std::uint64_t elf_allocated = 0x2;  // SHF_ALLOC
constexpr std::uint64_t elf_executable = 0x4; // SHF_EXECINSTR
constexpr std::uint64_t elf_no_bits = 8;      // SHT_NOBITS
constexpr std::uint64_t elf_load = 1;         // PT_LOAD
constexpr std::uint64_t elf_run = 1;          // PF_X

// An ELF file of 64-bit little-endian x86-64 code.
Executable read_elf(std::string_view file) {
    if (file.size() < 64 ||
        file.substr(0, 4) != std::string_view("\x7F"
                                              "ELF",
                                              4) ||
        file[4] != 2 || file[5] != 1 || field(file, 18, 2) != 62) {
        return {};
    }
    std::uint64_t low = ~std::uint64_t{0};
    std::uint64_t high = 0;
    const auto extend = [&](std::uint64_t address, std::uint64_t size) {
        low = std::min(low, address);
        high = std::max(high, saturated_end(address, size));
    };

    struct Segment {
        std::uint64_t flags, offset, address, file_size, memory_size;
    };
    std::vector<Segment> segments;
    const std::uint64_t program_table = *field(file, 0x20, 8);
    const std::uint64_t program_entry = *field(file, 0x36, 2);
    if (program_entry >= 56 && program_table < file.size()) {
        const std::uint64_t count =
            std::min(*field(file, 0x38, 2), (file.size() - program_table) / program_entry);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = program_table + i * program_entry;
            if (*field(file, at, 4) == elf_load) {
                segments.push_back({*field(file, at + 4, 4), *field(file, at + 8, 8),
                                    *field(file, at + 16, 8), *field(file, at + 32, 8),
                                    *field(file, at + 40, 8)});
                extend(segments.back().address,
                       std::max(segments.back().file_size, segments.back().memory_size));
            }
        }
    }

    Executable exe;
    const std::uint64_t section_table = *field(file, 0x28, 8);
    const std::uint64_t section_entry = *field(file, 0x3A, 2);
    std::uint64_t sections = *field(file, 0x3C, 2);
    std::uint64_t names_index = *field(file, 0x3E, 2);
    if (section_entry >= 64 && section_table < file.size()) {
        // Beyond what the header can count, the first entry holds the numbers.
        if (sections == 0) {
            sections = field(file, section_table + 32, 8).value_or(0);
        }
        if (names_index == 0xFFFF) {
            names_index = field(file, section_table + 40, 4).value_or(0);
        }
        sections = std::min(sections, (file.size() - section_table) / section_entry);
        std::string_view names;
        if (names_index < sections) {
            const std::uint64_t at = section_table + names_index * section_entry;
            const std::uint64_t offset = *field(file, at + 24, 8);
            if (offset < file.size()) {
                names = file.substr(offset, *field(file, at + 32, 8));
            }
        }
        for (std::uint64_t i = 0; i < sections; ++i) {
            const std::uint64_t at = section_table + i * section_entry;
            const std::uint64_t name = *field(file, at, 4);
            const std::uint64_t type = *field(file, at + 4, 4);
            const std::uint64_t flags = *field(file, at + 8, 8);
            const std::uint64_t address = *field(file, at + 16, 8);
            const std::uint64_t offset = *field(file, at + 24, 8);
            const std::uint64_t size = *field(file, at + 32, 8);
            if ((flags & elf_allocated) == 0 || size == 0) {
                continue;
            }
            extend(address, size);
            std::string_view text = name < names.size() ? names.substr(name) : "";
            text = text.substr(0, std::min<std::size_t>(text.find('\0'), 64));
            exe.sections.push_back({std::string(text), address, size, type != elf_no_bits});
            if (type != elf_no_bits) {
                exe.layout.regions.push_back(
                    {offset, size, address, (flags & elf_executable) != 0});
            }
        }
    }
    if (std::none_of(exe.layout.regions.begin(), exe.layout.regions.end(),
                     [](const Region& r) { return r.code; })) {
        // No section headers (or none of code): the segments instead, paired by their order.
        exe.layout.regions.clear();
        exe.sections.clear();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const Segment& s = segments[i];
            exe.layout.regions.push_back(
                {s.offset, s.file_size, s.address, (s.flags & elf_run) != 0});
            const std::string name = "segment " + std::to_string(i);
            exe.sections.push_back({name, s.address, s.file_size, true});
            if (s.memory_size > s.file_size) {
                exe.sections.push_back({name + " tail", saturated_end(s.address, s.file_size),
                                        s.memory_size - s.file_size, false});
            }
        }
    }
    exe.layout.base = low;
    return finished(std::move(exe), file.size(), high);
}

constexpr std::uint64_t pe_amd64 = 0x8664;
constexpr std::uint64_t pe32_plus = 0x20B;
constexpr std::uint64_t pe_code = 0x20;          // IMAGE_SCN_CNT_CODE
constexpr std::uint64_t pe_execute = 0x20000000; // IMAGE_SCN_MEM_EXECUTE

// A PE32+ image for x86-64.
Executable read_pe(std::string_view file) {
    if (file.size() < 64 || file.substr(0, 2) != "MZ") {
        return {};
    }
    const std::uint64_t pe = *field(file, 0x3C, 4);
    const std::uint64_t coff = pe + 4;
    const std::uint64_t optional = coff + 20;
    if (field(file, pe, 4) != 0x4550 || field(file, coff, 2) != pe_amd64 ||
        field(file, optional, 2) != pe32_plus) {
        return {};
    }
    const std::uint64_t sections = field(file, coff + 2, 2).value_or(0);
    const std::uint64_t table = optional + field(file, coff + 16, 2).value_or(0);
    Executable exe;
    exe.layout.base = field(file, optional + 24, 8).value_or(0);
    const std::uint64_t base = exe.layout.base;
    std::uint64_t high = saturated_end(base, field(file, optional + 56, 4).value_or(0));
    for (std::uint64_t i = 0; i < sections; ++i) {
        const std::uint64_t at = table + i * 40;
        const auto flags = field(file, at + 36, 4);
        if (!flags) {
            break;
        }
        const std::uint64_t virtual_size = *field(file, at + 8, 4);
        const std::uint64_t address = saturated_end(base, *field(file, at + 12, 4));
        const std::uint64_t raw_size = *field(file, at + 16, 4);
        const std::uint64_t offset = *field(file, at + 20, 4);
        // The raw data is padded to the file alignment: past the virtual size it is not loaded.
        const std::uint64_t loaded =
            virtual_size == 0 ? raw_size : std::min(raw_size, virtual_size);
        const std::uint64_t size = std::max(virtual_size, loaded);
        high = std::max(high, saturated_end(address, size));
        std::string_view name = file.substr(at, 8);
        name = name.substr(0, name.find('\0'));
        exe.sections.push_back({std::string(name), address, size, loaded > 0});
        if (loaded > 0) {
            exe.layout.regions.push_back(
                {offset, loaded, address, (*flags & (pe_code | pe_execute)) != 0});
        }
    }
    return finished(std::move(exe), file.size(), high);
}

// Which opcodes take a ModRM byte and are common with a memory operand: a field after such an
// opcode and a ModRM of mod 00, r/m 101 is a distance from the next instruction.
constexpr std::array<bool, 256> opcode_table(std::initializer_list<int> opcodes) {
    std::array<bool, 256> table{};
    for (const int opcode : opcodes) {
        table[static_cast<std::size_t>(opcode)] = true;
    }
    return table;
}

// ALU operations, MOVSXD, IMUL, the immediate groups, TEST, XCHG, MOV, LEA, the shifts and the
// groups of F6/F7/FE/FF (among them indirect calls and jumps through a table).
constexpr std::array<bool, 256> one_byte_memory = opcode_table({
    0x00, 0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x10, 0x11, 0x12, 0x13, 0x18, 0x19, 0x1A,
    0x1B, 0x20, 0x21, 0x22, 0x23, 0x28, 0x29, 0x2A, 0x2B, 0x30, 0x31, 0x32, 0x33, 0x38, 0x39,
    0x3A, 0x3B, 0x63, 0x69, 0x6B, 0x80, 0x81, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A,
    0x8B, 0x8D, 0xC0, 0xC1, 0xC6, 0xC7, 0xD0, 0xD1, 0xD2, 0xD3, 0xF6, 0xF7, 0xFE, 0xFF,
});

// After 0F: SSE moves and arithmetic, conversions, comparisons, CMOVcc, SETcc, IMUL, MOVZX and
// MOVSX, and the prefetches.
constexpr std::array<bool, 256> two_byte_memory = opcode_table({
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x28, 0x29, 0x2A, 0x2C, 0x2D, 0x2E, 0x2F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x51, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x62,
    0x66, 0x6E, 0x6F, 0x70, 0x74, 0x75, 0x76, 0x7E, 0x7F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xAF, 0xB6, 0xB7, 0xBE, 0xBF, 0xC2, 0xC6,
    0xD4, 0xD6, 0xDB, 0xDF, 0xE6, 0xE7, 0xEB, 0xEF, 0xF4, 0xFA, 0xFB, 0xFE,
});

constexpr bool relative_to_next(unsigned char modrm) {
    return (modrm & 0xC7) == 0x05;
}

// What an instruction's first two bytes tell: 0, no field; 1 or 2, a field at that offset;
// 3, a field at offset 3 if the third byte is a ModRM relative to the next instruction.
constexpr int modrm_third = 3;
using PairTable = std::array<unsigned char, 65536>;
constexpr PairTable pair_table() {
    PairTable table{};
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; ++second) {
            unsigned char kind = 0;
            if (first == 0xE8 || first == 0xE9) {
                kind = 1;
            } else if (first == 0x0F) {
                kind = (second & 0xF0) == 0x80 ? 2 : two_byte_memory[second] ? modrm_third : 0;
            } else if (one_byte_memory[first] &&
                       relative_to_next(static_cast<unsigned char>(second))) {
                kind = 2;
            }
            table[first | second << 8] = kind;
        }
    }
    return table;
}
// Filled when the program starts: clang's constant evaluation gives up on 65,536 entries.
const PairTable pairs = pair_table();

std::uint32_t load32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

void store32(unsigned char* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// One piece of machine code, `n` bytes at (relative) address `address`, scanned on its own.
//
// Every decision takes the same course in both directions. The decision at i reads the opcode
// bytes from i on, which no field rewritten before i reaches (a rewritten field is skipped) and
// no field rewritten after i does either: a field starts at least two bytes after its own
// decision, and a third byte is read only after 0F and a second byte that is neither E8 nor E9.
// Where an opcode matches, the decision also reads the field; a rewritten value lands back in the
// range that marks it rewritable, and after a field that was read and left alone, `guard` keeps
// later fields from starting inside it.
template <bool encoding>
void scan_code(unsigned char* p, std::size_t n, std::uint64_t address, unsigned span_log,
               const AddressMap& map) {
    const std::int64_t half = std::int64_t{1} << span_log;
    const std::uint64_t mask = (std::uint64_t{2} << span_log) - 1;
    const bool identity = map.identity();
    std::size_t guard = 0;
    std::size_t i = 0;
    while (i + 5 <= n) {
        std::size_t at = pairs[p[i] | std::size_t{p[i + 1]} << 8];
        if (at == 0) {
            ++i;
            continue;
        }
        if (at == modrm_third && !relative_to_next(p[i + 2])) {
            ++i;
            continue;
        }
        const std::size_t end = i + at + 4;
        if (i + at < guard || end > n) {
            ++i;
            continue;
        }
        unsigned char* f = p + i + at;
        const auto value = std::int64_t{static_cast<std::int32_t>(load32(f))};
        if (value < -half || value >= half) {
            guard = end;
            ++i;
            continue;
        }
        const std::uint64_t next = address + end;
        std::uint64_t out = 0;
        if (encoding) {
            out = (static_cast<std::uint64_t>(value) + next) & mask;
            out = identity ? out : map.forward(out);
        } else {
            out = static_cast<std::uint64_t>(value) & mask;
            out = ((identity ? out : map.backward(out)) - next) & mask;
        }
        // Written as the member of [-half, half) that is congruent to it.
        const std::int64_t written = out >= static_cast<std::uint64_t>(half)
                                         ? static_cast<std::int64_t>(out) - 2 * half
                                         : static_cast<std::int64_t>(out);
        store32(f, static_cast<std::uint32_t>(written));
        i = end;
        guard = end;
    }
}

// One piece of data: the 64-bit words aligned in the file that point into the image are carried
// through the map.
template <bool encoding>
void scan_data(unsigned char* p, std::size_t n, std::uint64_t offset, std::uint64_t base,
               unsigned span_log, const AddressMap& map) {
    const std::uint64_t size = std::uint64_t{2} << span_log;
    for (std::size_t i = static_cast<std::size_t>((8 - offset % 8) % 8); i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + i, 8);
        const std::uint64_t address = word - base;
        if (address < size) {
            word = (encoding ? map.forward(address) : map.backward(address)) + base;
            std::memcpy(p + i, &word, 8);
        }
    }
}

void put(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

[[noreturn]] void damaged_transform(const std::string& detail) {
    throw PatchError(Problem::damaged, "its code transform " + detail);
}

// Reads the parameters in order; a read past their end is a damaged transform.
class ParameterReader {
public:
    explicit ParameterReader(std::string_view bytes) : bytes_(bytes) {}

    std::uint64_t next(int width) {
        const auto value = field(bytes_, at_, width);
        if (!value) {
            damaged_transform("is cut short");
        }
        at_ += static_cast<std::uint64_t>(width);
        return *value;
    }

    bool done() const { return at_ == bytes_.size(); }

private:
    std::string_view bytes_;
    std::uint64_t at_ = 0;
};

FileLayout read_layout(ParameterReader& reader, std::uint64_t file_size) {
    FileLayout layout;
    layout.base = reader.next(8);
    const std::uint64_t count = reader.next(4);
    if (count > max_regions) {
        damaged_transform("holds too many regions");
    }
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        Region region;
        region.offset = reader.next(8);
        region.size = reader.next(8);
        region.address = reader.next(8);
        const std::uint64_t kind = reader.next(1);
        if (kind > 1) {
            damaged_transform("holds a region of an unknown kind");
        }
        region.code = kind == 1;
        if (region.size == 0 || region.offset < end || region.offset > file_size ||
            region.size > file_size - region.offset) {
            damaged_transform("names a region outside its file");
        }
        end = region.offset + region.size;
        layout.regions.push_back(region);
    }
    return layout;
}

void write_layout(std::string& out, const FileLayout& layout) {
    put(out, layout.base, 8);
    put(out, layout.regions.size(), 4);
    for (const Region& region : layout.regions) {
        put(out, region.offset, 8);
        put(out, region.size, 8);
        put(out, region.address, 8);
        put(out, region.code ? 1 : 0, 1);
    }
}

} // namespace

Executable read_executable(std::string_view file) {
    Executable exe = read_elf(file);
    if (exe.layout.regions.empty()) {
        exe = read_pe(file);
    }
    return exe;
}

CodeTransform plan_transform(std::string_view old_bytes, std::string_view new_bytes) {
    Executable old_exe = read_executable(old_bytes);
    Executable new_exe = read_executable(new_bytes);
    if (old_exe.layout.regions.empty() || new_exe.layout.regions.empty()) {
        return {};
    }
    CodeTransform transform;
    // Both versions share the width, so that a target keeps its encoding across them.
    const std::uint64_t span = std::max(old_exe.span, new_exe.span);
    transform.span_log = min_span_log;
    while (transform.span_log < max_span_log && (std::uint64_t{1} << transform.span_log) < span) {
        ++transform.span_log;
    }
    // A section without bytes in the file gets no moves from the records, so its move is named
    // outright: it is paired with OLD's section of the same name (the n-th of a name with the
    // n-th).
    std::map<std::string, std::vector<const Executable::Section*>> old_sections;
    for (const auto& section : old_exe.sections) {
        old_sections[section.name].push_back(&section);
    }
    std::map<std::string, std::size_t> seen;
    for (const auto& section : new_exe.sections) {
        const auto found = old_sections.find(section.name);
        const std::size_t index = seen[section.name]++;
        if (found == old_sections.end() || index >= found->second.size()) {
            continue;
        }
        const Executable::Section& old = *found->second[index];
        if (!section.has_bytes && transform.moves.size() < max_named_moves) {
            transform.moves.push_back({section.address - new_exe.layout.base,
                                       std::min(section.size, old.size),
                                       old.address - old_exe.layout.base});
        }
    }
    transform.old_layout = std::move(old_exe.layout);
    transform.new_layout = std::move(new_exe.layout);
    return transform;
}

// The parameters, little-endian: span_log (1 byte), min_move (8), OLD's layout then NEW's (each
// the base (8), the number of regions (4) and the regions: offset, size, address (8 each) and
// kind (1: 1 for code, 0 for data)), then the number of moves named outright (4) and the moves:
// from, size, to (8 each).
std::string write_transform(const CodeTransform& transform) {
    std::string out;
    put(out, transform.span_log, 1);
    put(out, transform.min_move, 8);
    write_layout(out, transform.old_layout);
    write_layout(out, transform.new_layout);
    put(out, transform.moves.size(), 4);
    for (const Move& move : transform.moves) {
        put(out, move.from, 8);
        put(out, move.size, 8);
        put(out, move.to, 8);
    }
    return out;
}

CodeTransform read_transform(std::string_view bytes, std::uint64_t old_size,
                             std::uint64_t new_size) {
    ParameterReader reader(bytes);
    CodeTransform transform;
    const std::uint64_t span_log = reader.next(1);
    if (span_log < min_span_log || span_log > max_span_log) {
        damaged_transform("has an unknown target width");
    }
    transform.span_log = static_cast<unsigned>(span_log);
    transform.min_move = reader.next(8);
    transform.old_layout = read_layout(reader, old_size);
    transform.new_layout = read_layout(reader, new_size);
    const std::uint64_t moves = reader.next(4);
    if (moves > max_named_moves) {
        damaged_transform("names too many moves");
    }
    for (std::uint64_t i = 0; i < moves; ++i) {
        Move move;
        move.from = reader.next(8);
        move.size = reader.next(8);
        move.to = reader.next(8);
        transform.moves.push_back(move);
    }
    if (!reader.done()) {
        damaged_transform("is longer than its parts");
    }
    return transform;
}

AddressMap::AddressMap(const std::vector<Move>& candidates, unsigned span_log) {
    const std::uint64_t size = std::uint64_t{2} << span_log;
    struct Candidate {
        Move move;
        std::size_t index;
    };
    std::vector<Candidate> kept;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Move& m = candidates[i];
        if (m.size > 0 && m.from < size && m.size <= size - m.from && m.to < size &&
            m.size <= size - m.to) {
            kept.push_back({m, i});
        }
    }
    // Among moves that overlap, the larger one is kept (at the same size, the earlier
    // candidate): moves are taken in order of their start, and a move replaces those kept
    // before it that it overlaps and outweighs.
    const auto sweep = [&](auto start) {
        std::sort(kept.begin(), kept.end(), [&](const Candidate& a, const Candidate& b) {
            return std::tie(start(a.move), a.index) < std::tie(start(b.move), b.index);
        });
        const auto outweighs = [](const Candidate& a, const Candidate& b) {
            return a.move.size != b.move.size ? a.move.size > b.move.size : a.index < b.index;
        };
        std::vector<Candidate> out;
        for (const Candidate& c : kept) {
            bool take = true;
            while (!out.empty() && start(out.back().move) + out.back().move.size > start(c.move)) {
                if (outweighs(out.back(), c)) {
                    take = false;
                    break;
                }
                out.pop_back();
            }
            if (take) {
                out.push_back(c);
            }
        }
        kept = std::move(out);
    };
    sweep([](const Move& m) -> const std::uint64_t& { return m.from; });
    sweep([](const Move& m) -> const std::uint64_t& { return m.to; });
    std::uint64_t before = 0;
    for (const Candidate& c : kept) {
        by_to_.push_back({c.move.to, c.move.size, c.move.from, before});
        before += c.move.size;
    }
    std::sort(kept.begin(), kept.end(),
              [](const Candidate& a, const Candidate& b) { return a.move.from < b.move.from; });
    before = 0;
    for (const Candidate& c : kept) {
        by_from_.push_back({c.move.from, c.move.size, c.move.to, before});
        before += c.move.size;
    }
}

std::uint64_t AddressMap::carry(const std::vector<Piece>& from, const std::vector<Piece>& to,
                                std::uint64_t address) {
    // Inside a piece: where it moves. Outside: the address is the n-th outside all pieces of
    // `from`, and goes to the n-th outside all pieces of `to`.
    std::uint64_t rank = address;
    auto at = std::upper_bound(from.begin(), from.end(), address,
                               [](std::uint64_t a, const Piece& p) { return a < p.start; });
    if (at != from.begin()) {
        --at;
        if (address - at->start < at->size) {
            return at->image + (address - at->start);
        }
        rank = address - (at->before + at->size);
    }
    auto into = std::upper_bound(to.begin(), to.end(), rank, [](std::uint64_t r, const Piece& p) {
        return r < p.start - p.before;
    });
    if (into == to.begin()) {
        return rank;
    }
    --into;
    return rank + into->before + into->size;
}

std::uint64_t AddressMap::forward(std::uint64_t address) const {
    return by_from_.empty() ? address : carry(by_from_, by_to_, address);
}

std::uint64_t AddressMap::backward(std::uint64_t address) const {
    return by_from_.empty() ? address : carry(by_to_, by_from_, address);
}

MoveCollector::MoveCollector(const CodeTransform& transform) : transform_(transform) {}

void MoveCollector::add(std::uint64_t new_offset, std::uint64_t old_offset, std::uint64_t length) {
    if (transform_.min_move == 0) {
        return;
    }
    const std::vector<Region>& new_regions = transform_.new_layout.regions;
    const std::vector<Region>& old_regions = transform_.old_layout.regions;
    // The region that holds the offset, or the first one after it.
    const auto region_of = [](const std::vector<Region>& regions, std::uint64_t offset) {
        return std::upper_bound(
            regions.begin(), regions.end(), offset,
            [](std::uint64_t at, const Region& r) { return at < r.offset + r.size; });
    };
    while (length > 0) {
        const auto in_new = region_of(new_regions, new_offset);
        const auto in_old = region_of(old_regions, old_offset);
        if (in_new == new_regions.end() || in_old == old_regions.end()) {
            return;
        }
        const std::uint64_t skip =
            std::max(in_new->offset > new_offset ? in_new->offset - new_offset : 0,
                     in_old->offset > old_offset ? in_old->offset - old_offset : 0);
        if (skip > 0) {
            if (skip >= length) {
                return;
            }
            new_offset += skip;
            old_offset += skip;
            length -= skip;
            continue;
        }
        const std::uint64_t take = std::min({length, in_new->offset + in_new->size - new_offset,
                                             in_old->offset + in_old->size - old_offset});
        const Move move{
            in_new->address + (new_offset - in_new->offset) - transform_.new_layout.base, take,
            in_old->address + (old_offset - in_old->offset) - transform_.old_layout.base};
        if (pending_.size > 0 && pending_.from + pending_.size == move.from &&
            pending_.to + pending_.size == move.to) {
            pending_.size += take;
        } else {
            keep();
            pending_ = move;
        }
        new_offset += take;
        old_offset += take;
        length -= take;
    }
}

void MoveCollector::keep() {
    if (pending_.size >= transform_.min_move && pending_.size > 0) {
        if (moves_.size() == max_moves) {
            throw PatchError(Problem::damaged,
                             "its records imply more moves than its code transform may hold");
        }
        moves_.push_back(pending_);
    }
    pending_ = {};
}

std::vector<Move> MoveCollector::finish() {
    keep();
    std::vector<Move> moves = std::move(moves_);
    moves.insert(moves.end(), transform_.moves.begin(), transform_.moves.end());
    return moves;
}

template <bool encoding>
void FileTransform::run(std::uint64_t offset, char* bytes, std::size_t length) const {
    const std::vector<Region>& regions = layout_.regions;
    const std::uint64_t end = offset + length;
    auto region =
        std::upper_bound(regions.begin(), regions.end(), offset,
                         [](std::uint64_t at, const Region& r) { return at < r.offset + r.size; });
    for (; region != regions.end() && region->offset < end; ++region) {
        if (!region->code && map_.identity()) {
            continue;
        }
        std::uint64_t from = std::max(offset, region->offset);
        const std::uint64_t to = std::min(end, region->offset + region->size);
        while (from < to) {
            const std::uint64_t piece_end = std::min(to, (from / code_block + 1) * code_block);
            auto* p = reinterpret_cast<unsigned char*>(bytes + (from - offset));
            const auto n = static_cast<std::size_t>(piece_end - from);
            if (region->code) {
                scan_code<encoding>(p, n, region->address + (from - region->offset) - layout_.base,
                                    span_log_, map_);
            } else {
                scan_data<encoding>(p, n, from, layout_.base, span_log_, map_);
            }
            from = piece_end;
        }
    }
}

void FileTransform::encode(std::uint64_t offset, char* bytes, std::size_t length) const {
    run<true>(offset, bytes, length);
}

void FileTransform::decode(std::uint64_t offset, char* bytes, std::size_t length) const {
    run<false>(offset, bytes, length);
}

void EncodedInput::read_at(std::uint64_t offset, char* out, std::size_t length) {
    if (length == 0) {
        return;
    }
    // Whole blocks are read and encoded; a read that starts or ends inside one goes through the
    // scratch buffer.
    const std::uint64_t start = offset / code_block * code_block;
    const std::uint64_t stop =
        std::min(old_.size(), (offset + length + code_block - 1) / code_block * code_block);
    if (start == offset && stop == offset + length) {
        old_.read_at(offset, out, length);
        transform_.encode(offset, out, length);
        return;
    }
    scratch_.resize(static_cast<std::size_t>(stop - start));
    old_.read_at(start, scratch_.data(), scratch_.size());
    transform_.encode(start, scratch_.data(), scratch_.size());
    std::memcpy(out, scratch_.data() + (offset - start), length);
}

std::string_view EncodedInput::whole() {
    if (whole_.size() != old_.size()) {
        const std::string_view bytes = old_.whole();
        whole_.assign(bytes);
        transform_.encode(0, whole_.data(), whole_.size());
    }
    return whole_;
}

DecodingSink::DecodingSink(const FileTransform& transform, const Sink& next)
    : transform_(transform), next_(next), buffer_(std::size_t{1} << 18) {}

void DecodingSink::add(std::string_view piece) {
    while (!piece.empty()) {
        const std::size_t take = std::min(piece.size(), buffer_.size() - filled_);
        std::memcpy(buffer_.data() + filled_, piece.data(), take);
        filled_ += take;
        piece.remove_prefix(take);
        if (filled_ == buffer_.size()) {
            flush();
        }
    }
}

void DecodingSink::finish() {
    flush();
}

void DecodingSink::flush() {
    if (filled_ == 0) {
        return;
    }
    transform_.decode(offset_, buffer_.data(), filled_);
    next_({buffer_.data(), filled_});
    offset_ += filled_;
    filled_ = 0;
}

} // namespace brimvale::patch
