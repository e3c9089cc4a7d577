#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/platform/sha256.hpp"

// SHA-256, the digest that names and checks every file of a release, for the launcher, the
// publishing tool, the patch library and the tests alike. It depends on nothing but the platform
// layer's SHA-256 (the system's cryptographic library), so the patch applier can use it without
// the rest of the core.
namespace brimvale {

/// The 32 bytes of a SHA-256 digest.
using Sha256Digest = platform::Sha256Digest;

/// SHA-256 of bytes fed in pieces.
class Sha256 {
public:
    /// Throws std::runtime_error "cannot start a SHA-256 digest" when no digest can be set up.
    Sha256();

    /// Throws std::runtime_error "SHA-256 digest failed".
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    /// The digest of everything fed; the object is spent afterwards. Throws std::runtime_error
    /// "SHA-256 digest failed".
    Sha256Digest finish();
    /// The same as 64 lowercase hexadecimal characters.
    std::string finish_hex();

private:
    platform::Sha256 digest_;
};

/// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

} // namespace brimvale
