#include "core/model/digest.hpp"

#include <stdexcept>

#ifndef _WIN32
#include <openssl/evp.h>
#endif

namespace brimvale {

namespace {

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

// On Windows, Sha256::State and the members that need it whole are defined by the platform's file
// (core/platform/windows.cpp) through CNG, so no cryptographic library is needed there.
#ifndef _WIN32

namespace {

[[noreturn]] void digest_failed() {
    throw std::runtime_error("SHA-256 digest failed");
}

} // namespace

// OpenSSL's EVP interface, which uses the CPU's SHA instructions where it has them.
struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (state_->context == nullptr ||
        EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
}

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->context, data, size) != 1) {
        digest_failed();
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 ||
        length != digest.size()) {
        digest_failed();
    }
    return digest;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

#endif

std::string Sha256::finish_hex() {
    return hex_of(finish());
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish_hex();
}

} // namespace brimvale
