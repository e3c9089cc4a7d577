/*
 * Computes SHA-256 incrementally through OpenSSL's EVP digest interface. start allocates a context
 * and initialises it for SHA-256, update feeds bytes into it, and finish writes the digest. The
 * context sits behind a unique_ptr to State, so Sha256 moves cheaply and State's destructor frees
 * the context.
 */
#include "core/platform/sha256.hpp"

#include <openssl/evp.h>

namespace brimvale::platform {

namespace {

Error digest_error(std::string_view operation) {
    return {Reason::other, operation, {}, {}, "SHA-256 digest failed"};
}

} // namespace

// OpenSSL's EVP interface, which uses the CPU's SHA instructions where it has them.
struct Sha256::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
    auto state = std::make_unique<State>();
    // EVP_MD_CTX_new gives null when allocation fails, so that is checked before initialising.
    if (state->context == nullptr ||
        EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr) != 1) {
        return digest_error("start");
    }
    return Sha256(std::move(state));
}

Result<void> Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->context, data, size) != 1) {
        return digest_error("update");
    }
    return {};
}

Result<Sha256Digest> Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    // A reported length other than the digest array's size also counts as failure, so a partial
    // digest is never returned.
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 ||
        length != digest.size()) {
        return digest_error("finish");
    }
    return digest;
}

} // namespace brimvale::platform
