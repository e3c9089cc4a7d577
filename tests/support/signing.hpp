#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sodium.h>

#include "core/model/envelope.hpp"

namespace brimvale::test {

/// Base64 of the secret seed behind the development key that the dev preset builds in, and its
/// public half (both from tests/support/dev_key). It exists only for tests; release builds trust
/// another key.
inline constexpr std::string_view dev_signing_seed = BRIMVALE_TEST_SEED;
inline constexpr std::string_view dev_public_key = BRIMVALE_TEST_PUBLIC_KEY;

/// An Ed25519 key pair that signs test manifests.
class SigningKey {
public:
    /// The development key whose public half the dev preset trusts.
    static SigningKey dev() { return from_seed(dev_signing_seed); }

    /// A fresh key that nothing trusts.
    static SigningKey throwaway() {
        init();
        SigningKey key;
        crypto_sign_keypair(key.public_key_, key.secret_key_);
        return key;
    }

    static SigningKey from_seed(std::string_view seed_base64) {
        init();
        const auto seed = decode_base64(seed_base64);
        if (!seed || seed->size() != crypto_sign_SEEDBYTES) {
            std::abort();
        }
        SigningKey key;
        crypto_sign_seed_keypair(key.public_key_, key.secret_key_,
                                 reinterpret_cast<const unsigned char*>(seed->data()));
        return key;
    }

    std::string public_text() const {
        return encode_base64(
            std::string_view(reinterpret_cast<const char*>(public_key_), sizeof public_key_));
    }

    /// The raw 64-byte detached signature.
    std::string sign(std::string_view bytes) const {
        std::string signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             secret_key_);
        return signature;
    }

    /// An envelope around `payload`, signed by this key and naming it.
    Envelope envelope(std::string_view payload) const {
        return Envelope{"ed25519", public_text(), encode_base64(payload),
                        encode_base64(sign(payload))};
    }

private:
    static void init() {
        if (sodium_init() < 0) {
            std::abort();
        }
    }

    unsigned char public_key_[crypto_sign_PUBLICKEYBYTES] = {};
    unsigned char secret_key_[crypto_sign_SECRETKEYBYTES] = {};
};

/// A small valid manifest document with the given schema and one file.
inline std::string manifest_json(std::int64_t schema = 1) {
    return R"({"schema":)" + std::to_string(schema) +
           R"(,"product":"brimvale","channel":"stable","version":"1.4.0","release_id":"r140",)"
           R"("released_at":"2024-05-01T12:00:00Z","entry_point":"Brimvale.exe",)"
           R"("files":[{"path":"Brimvale.exe","size":3,"sha256":)"
           R"("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
           R"("url":"https://cdn.example/files/ba78"}]})";
}

} // namespace brimvale::test
