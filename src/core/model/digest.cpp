/*
 * Wraps the platform layer's SHA-256 so that any failure it reports becomes a std::runtime_error.
 * Construction starts a digest, update feeds it, and finish or finish_hex ends it. sha256_hex runs
 * that whole sequence over one buffer.
 */
#include "core/model/digest.hpp"

#include <stdexcept>

namespace brimvale {

namespace {

[[noreturn]] void digest_failed() {
    throw std::runtime_error("SHA-256 digest failed");
}

platform::Sha256 started() {
    auto digest = platform::Sha256::start();
    if (!digest) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
    return std::move(*digest);
}

// Each byte becomes two characters, high nibble first, so the byte 0xA5 reads "a5" and a 32-byte
// digest gives 64 characters.
std::string hex_of(const Sha256Digest& digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const unsigned char byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 0x0f];
    }
    return text;
}

} // namespace

Sha256::Sha256() : digest_(started()) {}

void Sha256::update(const void* data, std::size_t size) {
    if (!digest_.update(data, size)) {
        digest_failed();
    }
}

Sha256Digest Sha256::finish() {
    const auto digest = digest_.finish();
    if (!digest) {
        digest_failed();
    }
    return *digest;
}

std::string Sha256::finish_hex() {
    return hex_of(finish());
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish_hex();
}

} // namespace brimvale
