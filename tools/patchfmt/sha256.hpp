/*
 * Computes SHA-256 incrementally over an OpenSSL EVP context: the constructor allocates and
 * initialises it, update feeds bytes in any number of pieces, and finish writes the 32-byte
 * Digest; the unique_ptr's deleter frees the context.
 */
#pragma once

#include <memory>
#include <string_view>

#include <openssl/evp.h>

#include "format.hpp"

namespace brimvale::patch {

/// Incremental SHA-256 through OpenSSL's EVP interface (which uses the CPU's SHA instructions).
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        // A failed allocation and a failed initialisation are both reported as bad_alloc.
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::bad_alloc();
        }
    }
    void update(std::string_view bytes) {
        EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    }
    Digest finish() {
        Digest digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
        return digest;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

} // namespace brimvale::patch
