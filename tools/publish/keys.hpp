#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sodium.h>

namespace brimvale::dist {

/// Creates an Ed25519 key pair, writes the secret (one line: Base64 of the 32-byte seed) to a new
/// file readable by its owner only, and returns the 44-character public key text. Refuses to
/// replace an existing file.
std::string generate_key(const std::filesystem::path& secret_file);

/// A signing key read from a secret key file. Its bytes are wiped when it goes away.
class SecretKey {
public:
    /// Throws Failure for a missing, unreadable or malformed file; the text never holds the secret.
    static SecretKey load(const std::filesystem::path& secret_file);

    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&&) = delete;
    ~SecretKey();

    /// The 44-character Base64 text of the public key.
    const std::string& public_text() const { return public_text_; }
    /// The 64-byte detached Ed25519 signature over `bytes`.
    std::string sign(std::string_view bytes) const;

private:
    SecretKey() = default;

    unsigned char secret_[crypto_sign_SECRETKEYBYTES] = {};
    std::string public_text_;
};

} // namespace brimvale::dist
