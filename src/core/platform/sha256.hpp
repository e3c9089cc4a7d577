#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "core/platform/result.hpp"

namespace brimvale::platform {

/// The 32 bytes of a SHA-256 digest.
using Sha256Digest = std::array<unsigned char, 32>;

/// SHA-256 by the system's own means: OpenSSL's EVP interface on POSIX (which uses the CPU's SHA
/// instructions where it has them), CNG on Windows, so no cryptographic library is built there.
class Sha256 {
public:
    /// A digest of nothing yet; fails only when the system can set none up.
    static Result<Sha256> start();

    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    /// Feeds `size` bytes.
    Result<void> update(const void* data, std::size_t size);
    /// The digest of everything fed; the object is spent afterwards.
    Result<Sha256Digest> finish();

    /// The system's state of one digest, known only to its half of the layer.
    struct State;

private:
    explicit Sha256(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace brimvale::platform
