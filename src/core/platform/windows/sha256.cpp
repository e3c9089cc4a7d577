/*
 * Computes SHA-256 digests with the system's CNG provider. An algorithm handle is opened once for
 * the whole process on first use. start creates a hash object owned by State, update feeds data to
 * it in chunks, and finish writes the digest. A failure at any step gives a Reason::other error.
 */
#include "core/platform/sha256.hpp"

#include "core/platform/windows/native.hpp"

#include <bcrypt.h>

namespace brimvale::platform {

// SHA-256 through CNG, the system's own hashing: no cryptographic library has to be built for
// Windows.
namespace {

Error digest_error(std::string_view operation) {
    return {Reason::other, operation, {}, {}, "SHA-256 digest failed"};
}

BCRYPT_ALG_HANDLE sha256_provider() {
    // Opened once and kept for the life of the process; a provider is safe to share between
    // threads.
    static const BCRYPT_ALG_HANDLE provider = [] {
        // The static is initialised only once, so if opening the provider fails it stays null, and
        // every later start fails.
        BCRYPT_ALG_HANDLE opened = nullptr;
        return BCRYPT_SUCCESS(
                   ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
                   ? opened
                   : nullptr;
    }();
    return provider;
}

} // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The hash object is destroyed along with its State, which Sha256 owns through a unique_ptr.
    ~State() {
        if (hash != nullptr) {
            ::BCryptDestroyHash(hash);
        }
    }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
    auto state = std::make_unique<State>();
    const BCRYPT_ALG_HANDLE provider = sha256_provider();
    if (provider == nullptr ||
        !BCRYPT_SUCCESS(::BCryptCreateHash(provider, &state->hash, nullptr, 0, nullptr, 0, 0))) {
        return digest_error("start");
    }
    return Sha256(std::move(state));
}

Result<void> Sha256::update(const void* data, std::size_t size) {
    // BCryptHashData takes a non-const pointer, but it only reads the input.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (size > 0) {
        // Each chunk stays within a ULONG count: 2.5 GiB, for example, goes as 1 GiB, 1 GiB and
        // then 0.5 GiB.
        const ULONG chunk = size > (1U << 30) ? (1U << 30) : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash, bytes, chunk, 0))) {
            return digest_error("update");
        }
        bytes += chunk;
        size -= chunk;
    }
    return {};
}

Result<Sha256Digest> Sha256::finish() {
    Sha256Digest digest{};
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash, digest.data(),
                                           static_cast<ULONG>(digest.size()), 0))) {
        return digest_error("finish");
    }
    return digest;
}

} // namespace brimvale::platform
