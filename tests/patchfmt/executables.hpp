#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

// Small executables made byte by byte: x86-64 code whose functions call each other and read
// data beside them, in an ELF file or a PE image, so that tests can move code and data about.
namespace brimvale::test {

inline void put_le(std::string& out, std::size_t at, std::uint64_t value, int width) {
    if (out.size() < at + static_cast<std::size_t>(width)) {
        out.resize(at + static_cast<std::size_t>(width), '\0');
    }
    for (int i = 0; i < width; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
}

struct Program {
    std::string code;
    std::string data;
};

/// `functions` functions that call one another and load data items by RIP-relative
/// addressing, laid out from `code_address`, with a table of pointers to them (their addresses
/// plus `pointer_base`) at the end of the data, which lies at `data_address`. Each function's
/// body is its own (drawn from its index); with `edit_every`, every so many functions one gets a
/// few more instructions (a new release's edits), and `data_shift` bytes come before the data
/// items.
inline Program program(std::size_t functions, std::uint64_t code_address,
                       std::uint64_t data_address, std::size_t edit_every = 0,
                       std::size_t data_shift = 0, std::uint64_t pointer_base = 0) {
    const std::size_t items = 256;
    const auto edited = [&](std::size_t f) { return edit_every > 0 && f % edit_every == 1; };
    // A function's instructions: 0 a call, 1 a load, 2 an instruction that refers to nothing.
    const auto body = [&](std::size_t f) {
        std::mt19937 random(static_cast<unsigned>(f));
        std::vector<std::pair<int, std::uint32_t>> steps;
        const std::size_t count = 4 + random() % 8;
        for (std::size_t i = 0; i < count; ++i) {
            steps.emplace_back(static_cast<int>(random() % 3), random());
        }
        if (edited(f)) {
            steps.emplace_back(2, 0x5EEDu);
        }
        return steps;
    };
    const auto step_size = [](int kind) { return kind == 0 ? 5 : kind == 1 ? 7 : 6; };
    std::vector<std::uint64_t> starts;
    std::uint64_t at = code_address;
    for (std::size_t f = 0; f < functions; ++f) {
        starts.push_back(at);
        std::size_t size = 4 + 2;
        for (const auto& step : body(f)) {
            size += static_cast<std::size_t>(step_size(step.first));
        }
        at += (size + 15) / 16 * 16;
    }
    const auto item = [&](std::size_t i) { return data_address + data_shift + 16 * i; };
    Program p;
    std::string& c = p.code;
    for (std::size_t f = 0; f < functions; ++f) {
        c.resize(static_cast<std::size_t>(starts[f] - code_address), '\xCC');
        c += "\x55\x48\x89\xE5"; // push rbp; mov rbp, rsp
        for (const auto& [kind, value] : body(f)) {
            const std::uint64_t next =
                code_address + c.size() + static_cast<std::uint64_t>(step_size(kind));
            if (kind == 0) {
                c += '\xE8'; // call
                put_le(c, c.size(), starts[value % functions] - next, 4);
            } else if (kind == 1) {
                c += "\x48\x8D\x05"; // lea rax, [rip + item]
                put_le(c, c.size(), item(value % items) - next, 4);
            } else {
                c += "\x48\xC7\xC0"; // mov rax, imm32 (an immediate of three bytes)
                put_le(c, c.size(), value & 0xFFFFFF, 3);
            }
        }
        c += "\x5D\xC3"; // pop rbp; ret
    }
    p.data.assign(data_shift, 'x');
    for (std::size_t i = 0; i < items; ++i) {
        p.data += "item " + std::to_string(1000 + i) + " value";
        p.data.resize(data_shift + 16 * (i + 1), '\0');
    }
    for (std::size_t f = 0; f < functions; ++f) {
        put_le(p.data, p.data.size(), pointer_base + starts[f], 8);
    }
    return p;
}

inline std::string section_name_table() {
    return std::string("\0.text\0.rodata\0.bss\0.shstrtab\0", 31);
}

/// An ELF executable for x86-64 with .text, .rodata, .bss and section headers (no segments).
inline std::string elf(const Program& p, std::uint64_t code_address, std::uint64_t data_address) {
    std::string file(64, '\0');
    file.replace(0, 8,
                 std::string("\x7F"
                             "ELF\x02\x01\x01\x00",
                             8));
    put_le(file, 16, 2, 2);  // executable
    put_le(file, 18, 62, 2); // x86-64
    put_le(file, 20, 1, 4);
    put_le(file, 24, code_address, 8);
    put_le(file, 52, 64, 2);
    put_le(file, 58, 64, 2);
    put_le(file, 60, 5, 2);
    put_le(file, 62, 4, 2);
    const std::uint64_t code_offset = file.size();
    file += p.code;
    const std::uint64_t data_offset = file.size();
    file += p.data;
    const std::uint64_t names_offset = file.size();
    file += section_name_table();
    file.resize((file.size() + 7) / 8 * 8, '\0');
    const std::uint64_t table = file.size();
    put_le(file, 40, table, 8);
    const auto section = [&](std::size_t index, std::uint64_t name, std::uint64_t type,
                             std::uint64_t flags, std::uint64_t address, std::uint64_t offset,
                             std::uint64_t size) {
        const std::size_t at = static_cast<std::size_t>(table) + 64 * index;
        put_le(file, at, name, 4);
        put_le(file, at + 4, type, 4);
        put_le(file, at + 8, flags, 8);
        put_le(file, at + 16, address, 8);
        put_le(file, at + 24, offset, 8);
        put_le(file, at + 32, size, 8);
        put_le(file, at + 56, 0, 8);
    };
    section(0, 0, 0, 0, 0, 0, 0);
    section(1, 1, 1, 6, code_address, code_offset, p.code.size());
    section(2, 7, 1, 2, data_address, data_offset, p.data.size());
    section(3, 15, 8, 3, (data_address + p.data.size() + 4095) / 4096 * 4096, 0, 4096);
    section(4, 20, 3, 0, 0, names_offset, section_name_table().size());
    return file;
}

/// A PE32+ image for x86-64 with .text and .rdata sections, at image base 0x140000000. The
/// program's addresses are relative virtual addresses.
inline std::string pe(const Program& p, std::uint64_t code_rva, std::uint64_t data_rva) {
    const auto aligned = [](std::uint64_t value, std::uint64_t to) {
        return (value + to - 1) / to * to;
    };
    std::string file(0x400, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    put_le(file, 0x3C, 0x40, 4);
    file.replace(0x40, 4, std::string("PE\0\0", 4));
    put_le(file, 0x44, 0x8664, 2);
    put_le(file, 0x46, 2, 2);
    put_le(file, 0x54, 240, 2);
    put_le(file, 0x56, 0x22, 2);
    const std::size_t optional = 0x58;
    put_le(file, optional, 0x20B, 2);
    put_le(file, optional + 24, 0x140000000, 8);
    put_le(file, optional + 32, 0x1000, 4);
    put_le(file, optional + 36, 0x200, 4);
    put_le(file, optional + 56, aligned(data_rva + p.data.size(), 0x1000), 4);
    put_le(file, optional + 60, 0x400, 4);
    put_le(file, optional + 108, 16, 4);
    const std::size_t table = optional + 240;
    const auto section = [&](std::size_t index, const char* name, std::uint64_t size,
                             std::uint64_t rva, std::uint64_t flags) {
        const std::size_t at = table + 40 * index;
        file.replace(at, 8, std::string(name, 8));
        put_le(file, at + 8, size, 4);
        put_le(file, at + 12, rva, 4);
        put_le(file, at + 16, aligned(size, 0x200), 4);
        put_le(file, at + 20, file.size(), 4);
        put_le(file, at + 36, flags, 4);
    };
    section(0, ".text\0\0\0", p.code.size(), code_rva, 0x60000020);
    file += p.code;
    file.resize(aligned(file.size(), 0x200), '\0');
    section(1, ".rdata\0\0", p.data.size(), data_rva, 0x40000040);
    file += p.data;
    file.resize(aligned(file.size(), 0x200), '\0');
    return file;
}

} // namespace brimvale::test
