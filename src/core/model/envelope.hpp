#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model/manifest.hpp"

namespace brimvale {

/// The highest manifest `schema` this launcher understands.
inline constexpr std::int64_t SUPPORTED_SCHEMA = 1;

/// The signed wrapper around a manifest, exactly as the backend serves it.
struct Envelope {
    std::string algorithm;
    /// The key the server claims to sign with; only used to word a failure.
    std::string public_key;
    /// Base64 of the manifest document's bytes.
    std::string manifest;
    /// Base64 of the 64-byte Ed25519 signature over those bytes.
    std::string signature;

    bool operator==(const Envelope&) const = default;
};

/// Reads an envelope with the strict JSON rules; throws json_read::Error naming the field.
Envelope parse_envelope(std::string_view bytes);
/// The same, keeping the memory of `bytes` for the payload text instead of copying it out.
Envelope parse_envelope_taking(std::string&& bytes);

nlohmann::ordered_json to_json(const Envelope& envelope);

/// Strict standard Base64 (RFC 4648 alphabet, canonical "=" padding, no white space, zero
/// trailing bits); nothing when `text` is not exactly that.
std::optional<std::string> decode_base64(std::string_view text);
/// The same, decoding in the memory of `text`.
std::optional<std::string> decode_base64_taking(std::string&& text);
/// Standard Base64 with padding.
std::string encode_base64(std::string_view bytes);

/// Proves the envelope against the key built into the launcher and returns the manifest read
/// from exactly the signed bytes. Throws LauncherError.
Manifest verify_envelope(const Envelope& envelope);
/// The same against `trusted_key_text` (44 characters of Base64).
Manifest verify_envelope(const Envelope& envelope, std::string_view trusted_key_text);

/// A manifest proven by its signature, with the SHA-256 of the signed bytes it was read from.
struct SignedManifest {
    Manifest manifest;
    std::string payload_sha256;
};

/// verify_envelope against the built-in key for envelopes of any size: the envelope is consumed
/// and its text released before the manifest is read, and the signed bytes are decoded once for
/// both the manifest and their digest.
SignedManifest verify_envelope_taking(Envelope&& envelope);

} // namespace brimvale
