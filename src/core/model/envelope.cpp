#include "core/model/envelope.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <vector>

#include <sodium.h>

#include "core/build_config.hpp"
#include "core/model/digest.hpp"
#include "core/model/error.hpp"
#include "core/model/json_read.hpp"
#include "core/model/text.hpp"

namespace brimvale {

namespace {

// libsodium selects its implementations once; sodium_init is safe to call from several threads,
// and the static makes the call happen once per process.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The envelope as the backend writes it, read without the general reader: one object whose
// members are all strings of printable ASCII other than quote and backslash, as Base64 and key
// texts are. Anything else (an escape, another character or type, a repeated or missing key,
// more than white space after the object) gives nothing, and the general reader then accepts or
// refuses the text with its own words. Reading the Base64 text of a large manifest character by
// character through the general reader took most of the time of a check.
struct PlainEnvelope {
    std::string_view algorithm;
    std::string_view public_key;
    std::string_view manifest;
    std::string_view signature;
};

std::optional<PlainEnvelope> read_plain_envelope(std::string_view text) {
    std::size_t at = 0;
    const auto skip_space = [&] {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
            ++at;
        }
    };
    const auto plain_string = [&]() -> std::optional<std::string_view> {
        if (at >= text.size() || text[at] != '"') {
            return std::nullopt;
        }
        const std::size_t start = ++at;
        const std::size_t end = text.find('"', start);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        // One pass without branches over what may be most of the body.
        bool plain = true;
        for (std::size_t i = start; i < end; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            plain &= c >= 0x20 && c <= 0x7E && c != '\\';
        }
        if (!plain) {
            return std::nullopt;
        }
        at = end + 1;
        return text.substr(start, end - start);
    };
    skip_space();
    if (at >= text.size() || text[at] != '{') {
        return std::nullopt;
    }
    ++at;
    PlainEnvelope envelope;
    std::string_view* const fields[] = {&envelope.algorithm, &envelope.public_key,
                                        &envelope.manifest, &envelope.signature};
    constexpr std::string_view names[] = {"algorithm", "public_key", "manifest", "signature"};
    bool seen[4] = {};
    std::vector<std::string_view> others;
    for (bool first = true;; first = false) {
        skip_space();
        if (first && at < text.size() && text[at] == '}') {
            return std::nullopt; // no fields at all
        }
        const auto key = plain_string();
        skip_space();
        if (!key || at >= text.size() || text[at] != ':') {
            return std::nullopt;
        }
        ++at;
        skip_space();
        const auto value = plain_string();
        if (!value) {
            return std::nullopt;
        }
        const auto known = std::find(std::begin(names), std::end(names), *key);
        if (known != std::end(names)) {
            const auto index = static_cast<std::size_t>(known - std::begin(names));
            if (seen[index]) {
                return std::nullopt;
            }
            seen[index] = true;
            *fields[index] = *value;
        } else if (others.size() == 8 ||
                   std::find(others.begin(), others.end(), *key) != others.end()) {
            // Many other keys are left to the general reader, which finds repeats quickly.
            return std::nullopt;
        } else {
            others.push_back(*key);
        }
        skip_space();
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        if (at < text.size() && text[at] == '}') {
            ++at;
            break;
        }
        return std::nullopt;
    }
    skip_space();
    if (at != text.size() ||
        !std::all_of(std::begin(seen), std::end(seen), [](bool b) { return b; })) {
        return std::nullopt;
    }
    return envelope;
}

Envelope read_general_envelope(std::string_view bytes) {
    json_read::Json document = json_read::parse(bytes);
    const json_read::ObjectReader reader(document, "");
    Envelope envelope;
    envelope.algorithm = reader.required_string("algorithm");
    envelope.public_key = reader.required_string("public_key");
    // The payload can be most of a large body: it is moved out of the document, not copied.
    const json_read::Json* manifest = reader.member("manifest");
    if (manifest == nullptr) {
        json_read::fail_missing(reader.field("manifest"));
    }
    if (!manifest->is_string()) {
        json_read::fail_type(reader.field("manifest"), "a string", *manifest);
    }
    envelope.signature = reader.required_string("signature");
    envelope.manifest = std::move(document.find("manifest")->get_ref<std::string&>());
    return envelope;
}

} // namespace

Envelope parse_envelope(std::string_view bytes) {
    if (const std::optional<PlainEnvelope> plain = read_plain_envelope(bytes)) {
        return Envelope{std::string(plain->algorithm), std::string(plain->public_key),
                        std::string(plain->manifest), std::string(plain->signature)};
    }
    return read_general_envelope(bytes);
}

Envelope parse_envelope_taking(std::string&& bytes) {
    const std::optional<PlainEnvelope> plain = read_plain_envelope(bytes);
    if (!plain) {
        return read_general_envelope(bytes);
    }
    Envelope envelope{std::string(plain->algorithm),
                      std::string(plain->public_key),
                      {},
                      std::string(plain->signature)};
    // The payload text keeps the body's memory: cut down to it rather than copied out of it.
    const auto start = static_cast<std::size_t>(plain->manifest.data() - bytes.data());
    const std::size_t length = plain->manifest.size();
    bytes.erase(start + length);
    bytes.erase(0, start);
    envelope.manifest = std::move(bytes);
    return envelope;
}

nlohmann::ordered_json to_json(const Envelope& envelope) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["algorithm"] = envelope.algorithm;
    out["public_key"] = envelope.public_key;
    out["manifest"] = envelope.manifest;
    out["signature"] = envelope.signature;
    return out;
}

namespace {

// Each Base64 character's six bits; 0xFF for every other byte ("=" included).
constexpr std::array<std::uint8_t, 256> base64_values = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(0xFF);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return values;
}();

// Decodes `text` into `out`, which may be where `text` starts: each group of four characters is
// read before its three bytes are written, and the bytes never pass the characters. Returns the
// number of bytes, or nothing when `text` is not canonical Base64.
std::optional<std::size_t> decode_base64_to(std::string_view text, char* const out_start) {
    // The one canonical padded form: characters of the standard alphabet only (no white space),
    // exactly the padding the length asks for and nothing after it, and zero bits where the last
    // character holds more bits than the bytes need. A manifest's payload is most of its
    // envelope, so this runs a table over it rather than libsodium's constant-time decoder,
    // which only secrets need.
    const auto value = [&](std::size_t at) {
        return base64_values[static_cast<unsigned char>(text[at])];
    };
    std::size_t data = 0;
    while (data < text.size() && value(data) != 0xFF) {
        ++data;
    }
    const std::size_t tail = data % 4;
    const std::size_t padding = tail == 0 ? 0 : 4 - tail;
    if (tail == 1 || text.size() - data != padding ||
        text.substr(data).find_first_not_of('=') != std::string_view::npos) {
        return std::nullopt;
    }
    char* out = out_start;
    std::size_t at = 0;
    for (; at + 4 <= data; at += 4) {
        const std::uint32_t group = std::uint32_t{value(at)} << 18 |
                                    std::uint32_t{value(at + 1)} << 12 |
                                    std::uint32_t{value(at + 2)} << 6 | value(at + 3);
        *out++ = static_cast<char>(group >> 16);
        *out++ = static_cast<char>(group >> 8);
        *out++ = static_cast<char>(group);
    }
    if (tail == 2) {
        if ((value(at + 1) & 0x0F) != 0) {
            return std::nullopt;
        }
        *out++ = static_cast<char>(value(at) << 2 | value(at + 1) >> 4);
    } else if (tail == 3) {
        if ((value(at + 2) & 0x03) != 0) {
            return std::nullopt;
        }
        *out++ = static_cast<char>(value(at) << 2 | value(at + 1) >> 4);
        *out++ = static_cast<char>(value(at + 1) << 4 | value(at + 2) >> 2);
    }
    return static_cast<std::size_t>(out - out_start);
}

} // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    std::string bytes(text.size() / 4 * 3, '\0');
    const std::optional<std::size_t> length = decode_base64_to(text, bytes.data());
    if (!length) {
        return std::nullopt;
    }
    bytes.resize(*length);
    return bytes;
}

std::optional<std::string> decode_base64_taking(std::string&& text) {
    const std::optional<std::size_t> length = decode_base64_to(text, text.data());
    if (!length) {
        return std::nullopt;
    }
    text.resize(*length);
    return std::move(text);
}

std::string encode_base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

Manifest verify_envelope(const Envelope& envelope) {
    return verify_envelope(envelope, build::trusted_key);
}

namespace {

// Steps up to the signature check; returns the signed payload bytes.
// `manifest_text` is the envelope's payload text, decoded where it lies.
std::string verified_payload(const Envelope& envelope, std::string manifest_text,
                             std::string_view trusted_key_text) {
    if (envelope.algorithm != "ed25519") {
        throw LauncherError::message("unsupported signature algorithm " +
                                     clip_for_message(envelope.algorithm));
    }

    // The key is decoded on every call, so a malformed build is reported at the first check
    // rather than at start-up.
    const std::optional<std::string> key = decode_base64(trusted_key_text);
    if (!key) {
        throw LauncherError::message("this launcher was built with a malformed signing key");
    }
    if (key->size() != crypto_sign_PUBLICKEYBYTES) {
        throw LauncherError::message("this launcher was built with a wrong-length signing key");
    }
    // Fail closed if the library could not start.
    if (!sodium_ready()) {
        throw LauncherError::signature_invalid();
    }
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key->data());
    // Besides points off the curve this also refuses non-canonical encodings and points of small
    // order or outside the prime-order subgroup, none of which can be a real signing key.
    if (crypto_core_ed25519_is_valid_point(key_bytes) != 1) {
        throw LauncherError::signature_invalid();
    }

    std::optional<std::string> payload = decode_base64_taking(std::move(manifest_text));
    if (!payload) {
        throw LauncherError::message("manifest payload is not valid base64");
    }
    const std::optional<std::string> signature = decode_base64(envelope.signature);
    if (!signature) {
        throw LauncherError::message("signature is not valid base64");
    }
    if (signature->size() != crypto_sign_BYTES) {
        throw LauncherError::signature_invalid();
    }

    // Pure Ed25519: no context, no pre-hashing; libsodium refuses S not below the group order.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                    reinterpret_cast<const unsigned char*>(payload->data()),
                                    payload->size(), key_bytes) != 0) {
        // The server's claimed key only chooses the wording; it is never used to verify.
        if (envelope.public_key != trusted_key_text) {
            throw LauncherError::message(
                "this launcher was built to trust " + std::string(trusted_key_text) +
                " but the server signs with " + clip_for_message(envelope.public_key) +
                ". Rebuild the launcher with BRIMVALE_PUBKEY set to the server's key.");
        }
        throw LauncherError::signature_invalid();
    }
    return std::move(*payload);
}

// The last steps: the manifest read from the signed bytes and its schema gate.
Manifest manifest_from_payload(std::string_view payload) {
    Manifest manifest;
    try {
        manifest = parse_manifest(payload);
    } catch (const json_read::Error& e) {
        throw LauncherError::serialization(e.what());
    }
    if (manifest.schema > SUPPORTED_SCHEMA) {
        throw LauncherError::message("this release needs a newer launcher (manifest schema " +
                                     std::to_string(manifest.schema) + " > " +
                                     std::to_string(SUPPORTED_SCHEMA) + ")");
    }
    return manifest;
}

} // namespace

Manifest verify_envelope(const Envelope& envelope, std::string_view trusted_key_text) {
    return manifest_from_payload(verified_payload(envelope, envelope.manifest, trusted_key_text));
}

SignedManifest verify_envelope_taking(Envelope&& envelope) {
    std::string payload =
        verified_payload(envelope, std::move(envelope.manifest), build::trusted_key);
    // Neither the Base64 text nor the envelope is needed once the bytes are proven.
    envelope = Envelope{};
    SignedManifest signed_manifest;
    signed_manifest.payload_sha256 = sha256_hex(payload);
    signed_manifest.manifest = manifest_from_payload(payload);
    return signed_manifest;
}

} // namespace brimvale
