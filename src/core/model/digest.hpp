#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// SHA-256, the digest that names and checks every file of a release, for the launcher, the
// publishing tool, the patch library and the tests alike. It depends on nothing but the system's
// cryptographic library (OpenSSL here, CNG on Windows), so the patch applier can use it without
// the rest of the core.
namespace brimvale {

/// The 32 bytes of a SHA-256 digest.
using Sha256Digest = std::array<unsigned char, 32>;

/// SHA-256 of bytes fed in pieces.
class Sha256 {
public:
    /// Throws std::runtime_error "cannot start a SHA-256 digest" when no digest can be set up.
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    /// Throws std::runtime_error "SHA-256 digest failed".
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    /// The digest of everything fed; the object is spent afterwards. Throws std::runtime_error
    /// "SHA-256 digest failed".
    Sha256Digest finish();
    /// The same as 64 lowercase hexadecimal characters.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

} // namespace brimvale
