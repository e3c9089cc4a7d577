/*
 * Packs and unpacks the fixed-size patch header: the magic prefix, then version, flags, transform
 * size, old and new sizes, two SHA-256 digests and the stream sizes, with integers little-endian.
 * write_header and read_header walk the fields in the same order through a moving pointer, so a
 * field must be added at the same place in both. read_header starts past the magic prefix without
 * reading it.
 */
#include "format.hpp"

#include <cstring>

namespace brimvale::patch {

namespace {

// Writes the low `bytes` bytes of value, least significant first, and advances `at`; 0x0102 over 4
// bytes gives 02 01 00 00, and higher bytes are dropped.
void put(char*& at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        *at++ = static_cast<char>(value >> (8 * i));
    }
}

std::uint64_t get(const char*& at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // The unsigned char cast keeps bytes above 0x7F from sign-extending into higher bits.
        value |= std::uint64_t{static_cast<unsigned char>(*at++)} << (8 * i);
    }
    return value;
}

} // namespace

std::array<char, header_size> write_header(const Header& header) {
    // Zero-filled first, so any byte no field writes stays zero.
    std::array<char, header_size> bytes{};
    char* at = bytes.data();
    std::memcpy(at, magic_prefix.data(), magic_prefix.size());
    at += magic_prefix.size();
    put(at, header.version, 1);
    put(at, header.flags, 4);
    put(at, header.transform_size, 4);
    put(at, header.old_size, 8);
    put(at, header.new_size, 8);
    std::memcpy(at, header.old_sha256.data(), 32);
    at += 32;
    std::memcpy(at, header.new_sha256.data(), 32);
    at += 32;
    for (const std::uint64_t size : header.stream_sizes) {
        put(at, size, 8);
    }
    return bytes;
}

Header read_header(const std::array<char, header_size>& bytes) {
    Header header;
    const char* at = bytes.data() + magic_prefix.size();
    header.version = static_cast<unsigned char>(get(at, 1));
    header.flags = static_cast<std::uint32_t>(get(at, 4));
    header.transform_size = static_cast<std::uint32_t>(get(at, 4));
    if (header.version == plain_version) {
        // The reserved word of version 1 joins the flags: a reader refuses a patch that sets
        // either.
        header.flags |= header.transform_size;
        header.transform_size = 0;
    }
    header.old_size = get(at, 8);
    header.new_size = get(at, 8);
    std::memcpy(header.old_sha256.data(), at, 32);
    at += 32;
    std::memcpy(header.new_sha256.data(), at, 32);
    at += 32;
    for (std::uint64_t& size : header.stream_sizes) {
        size = get(at, 8);
    }
    return header;
}

} // namespace brimvale::patch
