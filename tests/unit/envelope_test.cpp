/*
 * Tests Ed25519 manifest envelopes: verify_envelope must return the parsed manifest when the
 * signature holds under the trusted key, and otherwise throw a LauncherError of a set kind and
 * text. Checked case by case, the failure table also fixes the order of checks. First the
 * algorithm, then the trusted key's form, length and point, then payload base64, then signature
 * base64 and length. Next comes the signature itself, with the claimed key looked at only after it
 * fails, and last the manifest's JSON and schema. Strict base64 and the envelope reader, which
 * skips unknown fields but refuses duplicates, are tested too.
 */
#include <functional>

#include <gtest/gtest.h>

#include "core/build_config.hpp"
#include "core/model/envelope.hpp"
#include "core/model/error.hpp"
#include "core/model/json_read.hpp"
#include "support/signing.hpp"

namespace brimvale {
namespace {

using test::SigningKey;

// The development public key as base64 text, the key every failure case uses unless it names
// another.
const std::string trusted = std::string(test::dev_public_key);
// Expected display text of every SignatureInvalid case.
const std::string signature_text =
    "manifest signature is not valid for this launcher's key \u2014 refusing to install";

// Returns size bytes with head at the front and zeros after it; for example, bytes_of({2}, 32) is
// a 2 followed by 31 zero bytes. Head must not be longer than size.
std::string bytes_of(std::initializer_list<unsigned char> head, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t i = 0;
    for (const unsigned char b : head) {
        bytes[i++] = static_cast<char>(b);
    }
    return bytes;
}

// Expected text when a bad signature comes with a claimed key other than the trusted one; the
// claimed key appears exactly as the envelope gave it.
std::string mismatch_text(const std::string& claimed) {
    return "this launcher was built to trust " + trusted + " but the server signs with " + claimed +
           ". Rebuild the launcher with BRIMVALE_PUBKEY set to the server's key.";
}

// Guards the fixture: the dev signing seed must yield exactly the trusted key text, or every other
// test here would fail for the wrong reason.
TEST(Envelope, TestSeedBelongsToTheDevelopmentKey) {
    EXPECT_EQ(SigningKey::dev().public_text(), trusted);
}

TEST(Envelope, AcceptsAGoodSignatureByTheTrustedKey) {
    const std::string payload = test::manifest_json();
    const Envelope envelope = SigningKey::dev().envelope(payload);
    // The verified result must equal parsing the signed payload directly.
    EXPECT_EQ(verify_envelope(envelope, trusted), parse_manifest(payload));

    // The claimed key is not looked at once the signature holds.
    Envelope other_name = envelope;
    // Only the claimed key is replaced. The signature still verifies under the trusted key, so the
    // envelope is accepted.
    other_name.public_key = SigningKey::throwaway().public_text();
    EXPECT_EQ(verify_envelope(other_name, trusted).version, "1.4.0");

    // Schemas up to the supported one pass, negative ones included.
    for (const std::int64_t schema : {1, 0, -5}) {
        // Schema 2 is refused further down, so 1 is the highest schema accepted here.
        EXPECT_EQ(verify_envelope(SigningKey::dev().envelope(test::manifest_json(schema)), trusted)
                      .schema,
                  schema);
    }
}

TEST(Envelope, BuiltInKeyIsTheOneUsedByDefault) {
    // The one-argument form checks against build::trusted_key, which equals the dev key only in
    // some builds; other builds skip instead of failing.
    if (build::trusted_key != test::dev_public_key) {
        GTEST_SKIP() << "this build trusts another key";
    }
    // "r140" is the release_id that manifest_json writes.
    EXPECT_EQ(verify_envelope(SigningKey::dev().envelope(test::manifest_json())).release_id,
              "r140");
}

// One refused envelope. Change mutates a freshly signed good envelope, key is the trusted key
// passed to verify_envelope, and kind and text are the exact error expected.
struct FailureCase {
    std::string name;
    std::function<void(Envelope&)> change;
    std::string key = trusted;
    ErrorKind kind;
    std::string text;
};

TEST(Envelope, EveryFailureHasItsKindAndText) {
    const SigningKey dev = SigningKey::dev();
    const SigningKey stranger = SigningKey::throwaway();
    const std::string payload = test::manifest_json();
    // Base64 of the dev signature over the unchanged payload, decoded again by the non-canonical S
    // case.
    const std::string good_signature = encode_base64(dev.sign(payload));
    // Makes a change that signs bytes with key and puts the new manifest and signature in place.
    // Algorithm and the claimed public_key stay as the dev envelope had them.
    auto signed_by = [](const SigningKey& key, const std::string& bytes) {
        return [key, bytes](Envelope& e) {
            const Envelope fresh = key.envelope(bytes);
            e.manifest = fresh.manifest;
            e.signature = fresh.signature;
        };
    };
    // No change, for cases where only the trusted key passed in is at fault.
    auto keep = [](Envelope&) {};

    // Several cases pair two faults so that the reported one shows which check runs first; for
    // example, "%%%" as the key still yields the algorithm error. A 32-byte key encodes to 44
    // characters ending in one '=', so substr(0, 43) drops only the padding. Signatures of 63 or
    // 65 bytes decode cleanly and are refused as SignatureInvalid, not as bad base64.
    const FailureCase cases[] = {
        {"algorithm with a capital", [](Envelope& e) { e.algorithm = "Ed25519"; }, trusted,
         ErrorKind::Message, "unsupported signature algorithm Ed25519"},
        {"algorithm with a leading blank", [](Envelope& e) { e.algorithm = " ed25519"; }, trusted,
         ErrorKind::Message, "unsupported signature algorithm  ed25519"},
        {"empty algorithm", [](Envelope& e) { e.algorithm = ""; }, trusted, ErrorKind::Message,
         "unsupported signature algorithm "},
        {"algorithm checked before the key", [](Envelope& e) { e.algorithm = "rsa"; }, "%%%",
         ErrorKind::Message, "unsupported signature algorithm rsa"},
        {"server text in the algorithm",
         [](Envelope& e) {
             // The server's text is shown with its line break escaped as backslash-n and cut after
             // 80 characters with an ellipsis. The 61 characters before the x's leave room for 19
             // of the 1000.
             e.algorithm = "ed25519 is retired.\nDownload the fix at http://evil.example/" +
                           std::string(1000, 'x');
         },
         trusted, ErrorKind::Message,
         "unsupported signature algorithm ed25519 is retired.\\nDownload the fix at "
         "http://evil.example/" +
             std::string(80 - 61, 'x') + "\u2026"},

        {"trusted key without padding", keep, trusted.substr(0, 43), ErrorKind::Message,
         "this launcher was built with a malformed signing key"},
        {"trusted key with a line break", keep, trusted + "\n", ErrorKind::Message,
         "this launcher was built with a malformed signing key"},
        {"malformed key reported before the envelope", [](Envelope& e) { e.manifest = "!"; }, "%%%",
         ErrorKind::Message, "this launcher was built with a malformed signing key"},
        {"trusted key of 31 bytes", keep, encode_base64(std::string(31, 'k')), ErrorKind::Message,
         "this launcher was built with a wrong-length signing key"},
        {"trusted key of 33 bytes", keep, encode_base64(std::string(33, 'k')), ErrorKind::Message,
         "this launcher was built with a wrong-length signing key"},
        {"no trusted key at all", keep, "", ErrorKind::Message,
         "this launcher was built with a wrong-length signing key"},
        // y = 2 has no x on the curve.
        {"trusted key off the curve", [](Envelope& e) { e.manifest = "!"; },
         encode_base64(bytes_of({2}, 32)), ErrorKind::SignatureInvalid, signature_text},
        // y = 1 is the neutral element, a point of small order.
        {"trusted key of small order", keep, encode_base64(bytes_of({1}, 32)),
         ErrorKind::SignatureInvalid, signature_text},

        {"payload with a line break",
         [](Envelope& e) { e.manifest.insert(e.manifest.size() / 2, "\n"); }, trusted,
         ErrorKind::Message, "manifest payload is not valid base64"},
        {"payload without padding",
         [&](Envelope& e) {
             // The padded copy is itself signed, so only the encoding is at fault.
             std::string padded = payload;
             // A length not divisible by 3 makes the base64 end in one or two '='. At most one
             // space is added, since one more byte changes the remainder.
             while (padded.size() % 3 == 0) {
                 padded += ' ';
             }
             signed_by(dev, padded)(e);
             // '=' appears only as padding, so erasing from the first one to the end removes all
             // of it.
             e.manifest.erase(e.manifest.find('='));
         },
         trusted, ErrorKind::Message, "manifest payload is not valid base64"},
        {"payload checked before the signature",
         [](Envelope& e) {
             // The added '=' breaks the payload, while "AAAA" decodes to a 3-byte, wrong-length
             // signature. The payload error is the one reported, so the payload is decoded first.
             e.manifest += "=";
             e.signature = "AAAA";
         },
         trusted, ErrorKind::Message, "manifest payload is not valid base64"},
        {"signature with non-zero trailing bits",
         [](Envelope& e) {
             // The last symbol before "==" carries four unused bits; "B" sets one of them.
             e.signature[e.signature.size() - 3] = 'B';
         },
         trusted, ErrorKind::Message, "signature is not valid base64"},
        {"signature with a blank", [](Envelope& e) { e.signature = " " + e.signature; }, trusted,
         ErrorKind::Message, "signature is not valid base64"},
        {"signature of 63 bytes",
         [](Envelope& e) { e.signature = encode_base64(std::string(63, 's')); }, trusted,
         ErrorKind::SignatureInvalid, signature_text},
        {"signature of 65 bytes",
         [](Envelope& e) { e.signature = encode_base64(std::string(65, 's')); }, trusted,
         ErrorKind::SignatureInvalid, signature_text},

        {"signed by another key that it names",
         [&](Envelope& e) {
             // Signature and claimed key both belong to the stranger, so the error names the
             // stranger's key as the one the server signs with.
             signed_by(stranger, payload)(e);
             e.public_key = stranger.public_text();
         },
         trusted, ErrorKind::Message, mismatch_text(stranger.public_text())},
        {"signed by another key, naming the trusted one", signed_by(stranger, payload), trusted,
         ErrorKind::SignatureInvalid, signature_text},
        {"claimed key differing only in length",
         [&](Envelope& e) {
             // The claimed key is the trusted text plus a blank, and it still counts as a
             // mismatch, so the comparison is exact, not trimmed.
             signed_by(stranger, payload)(e);
             e.public_key = trusted + " ";
         },
         trusted, ErrorKind::Message, mismatch_text(trusted + " ")},
        {"payload changed after signing",
         [&](Envelope& e) {
             // Turns the first digit of "1.4.0" into 9 and re-encodes without signing again, so
             // the signature no longer covers the manifest.
             std::string changed = payload;
             changed[changed.find("1.4.0")] = '9';
             e.manifest = encode_base64(changed);
         },
         trusted, ErrorKind::SignatureInvalid, signature_text},
        {"signature with S not below the group order",
         [&](Envelope& e) {
             // The signature is R then S, 32 bytes each. The good signature is known to decode, so
             // the optional is dereferenced directly.
             std::string sig = *decode_base64(good_signature);
             // Adding the group order L to S gives the same point equation but a non-canonical S.
             const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0,    0,    0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0x10};
             // Adds L to S least significant byte first, carrying each byte's overflow into the
             // next; a carry out of the last byte is dropped.
             unsigned carry = 0;
             for (int i = 0; i < 32; ++i) {
                 const unsigned sum = static_cast<unsigned char>(sig[32 + i]) + order[i] + carry;
                 sig[32 + i] = static_cast<char>(sum & 0xFF);
                 carry = sum >> 8;
             }
             e.signature = encode_base64(sig);
         },
         trusted, ErrorKind::SignatureInvalid, signature_text},
        {"bad signature over a payload that is not JSON",
         [&](Envelope& e) { e.manifest = encode_base64("<html>"); }, trusted,
         ErrorKind::SignatureInvalid, signature_text},

        {"signed payload that is a bare number", signed_by(dev, "42"), trusted,
         ErrorKind::Serialization,
         "serialization: the document must be an object, got a non-negative integer"},
        {"signed payload without version",
         signed_by(dev, R"({"schema":1,"product":"p","channel":"c","release_id":"r",)"
                        R"("released_at":"t"})"),
         trusted, ErrorKind::Serialization, "serialization: missing field `version`"},
        {"signed manifest from the future", signed_by(dev, test::manifest_json(2)), trusted,
         ErrorKind::Message, "this release needs a newer launcher (manifest schema 2 > 1)"},
        {"future manifest with a foreign signature",
         [&](Envelope& e) {
             // Even a schema the launcher cannot read is reported as a key mismatch when the
             // signature fails, so the schema check comes after the signature.
             signed_by(stranger, test::manifest_json(2))(e);
             e.public_key = stranger.public_text();
         },
         trusted, ErrorKind::Message, mismatch_text(stranger.public_text())},
    };

    // Every case starts from a fresh envelope that the dev key signed over the same payload.
    for (const auto& c : cases) {
        Envelope envelope = dev.envelope(payload);
        c.change(envelope);
        try {
            verify_envelope(envelope, c.key);
            // ADD_FAILURE records the failure and moves on, so one accepted case does not hide the
            // rest.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const LauncherError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.display();
            EXPECT_EQ(e.display(), c.text) << c.name;
        }
    }
}

TEST(Envelope, Base64DecodingIsStrict) {
    // Decoding accepts only the standard alphabet, '=' padding up to a multiple of four
    // characters, and zero unused bits in the last symbol. Nullopt marks refusal, and empty text
    // decodes to the empty string.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"", std::string()},
        {"QQ==", std::string("A")},
        {"QUI=", std::string("AB")},
        {"QUJD", std::string("ABC")},
        {"+/+/", std::string("\xFB\xFF\xBF")},
        {"QUJDRA==", std::string("ABCD")},
        {"QUJDREU=", std::string("ABCDE")},
        {"QQ", std::nullopt},       // padding missing
        {"QQ=", std::nullopt},      // padding short
        {"QQ===", std::nullopt},    // padding too long
        {"QUJD=", std::nullopt},    // padding after a full group
        {"QR==", std::nullopt},     // non-zero trailing bits
        {"QUJ=", std::nullopt},     // non-zero trailing bits
        {"QUJD\n", std::nullopt},   // line break
        {"QU JD", std::nullopt},    // blank
        {" QUJD", std::nullopt},    // leading blank
        {"QUJD\r\n", std::nullopt}, // CR LF
        {"-_-_", std::nullopt},     // URL-safe alphabet
        {"QQ==QUJD", std::nullopt}, // data after padding
        {"Q", std::nullopt},        // a lone character
        {"QUJDR===", std::nullopt}, // a lone character padded
        {"QUJDRA", std::nullopt},
        {"QUJDRA=A", std::nullopt},
        {"=QQ=", std::nullopt},
        {std::string_view("QU\0D", 4), std::nullopt},
        {"QUJ\xBF", std::nullopt},          // a byte above ASCII where "/" would stand
        {"Qk\xEF\xBB\xBFJD", std::nullopt}, // a byte-order mark inside
        {"\xC3\xA9QQ=", std::nullopt},      // a non-ASCII letter
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(decode_base64(text), expected) << '"' << text << '"';
        // The taking variant, given an owned copy, must agree with the view variant on every case.
        EXPECT_EQ(decode_base64_taking(std::string(text)), expected) << '"' << text << '"';
    }
    EXPECT_EQ(encode_base64("ABC"), "QUJD");
    EXPECT_EQ(encode_base64("AB"), "QUI=");
    // Every length's tail, over every byte value.
    std::string bytes;
    // Since 7 is odd, i * 7 + 3 runs through all 256 byte values within the first 256 steps. The
    // lengths 1 to 300 cover each remainder mod 3, so every padding form round-trips.
    for (int i = 0; i < 300; ++i) {
        bytes.push_back(static_cast<char>(i * 7 + 3));
        ASSERT_EQ(decode_base64_taking(encode_base64(bytes)), bytes) << bytes.size();
    }
}

TEST(Envelope, ReadsTheFourRequiredStrings) {
    // Unknown fields such as "v" are read past and dropped.
    const Envelope read = parse_envelope(
        R"({"algorithm":"ed25519","public_key":"k","manifest":"m","signature":"s","v":2})");
    EXPECT_EQ(read, (Envelope{"ed25519", "k", "m", "s"}));
    // Written back, only the four fields appear, in this fixed order.
    EXPECT_EQ(to_json(read).dump(),
              R"({"algorithm":"ed25519","public_key":"k","manifest":"m","signature":"s"})");

    // However it is written, the same envelope reads the same.
    const Envelope expected{"ed25519", "k", "m", "s"};
    const std::string same[] = {
        " \r\n\t{ \"signature\" : \"s\" ,\n\"manifest\":\"m\", \"public_key\":\"k\",\"algorithm\":"
        "\"ed25519\"}\n ",
        R"({"algorithm":"ed25519","public_key":"k","manifest":"m","signature":"s","a":"1","b":""})",
        R"({"algorithm":"ed25519","public_key":"\u006b","manifest":"m","signature":"s"})",
        R"({"algorithm":"ed25519","public_key":"k","manifest":"m","signature":"s","v":[1,{"x":null}]})",
        R"({"n":"\u00e9","algorithm":"ed25519","public_key":"k","manifest":"m","signature":"s"})",
        "{\"algorithm\":\"ed25519\",\"public_key\":\"k\",\"manifest\":\"m\",\"signature\":\"s\","
        "\"\xc3\xa9\":\"\xc3\xa9\"}",
        R"({"algorithm":"ed25519","public_key":"k","manifest":"m","signature":"s","1":"","2":"",)"
        R"("3":"","4":"","5":"","6":"","7":"","8":"","9":"","10":""})",
    };
    for (const auto& doc : same) {
        EXPECT_EQ(parse_envelope(doc), expected) << doc;
        EXPECT_EQ(parse_envelope_taking(std::string(doc)), expected) << doc;
    }

    // Duplicates are refused among unknown fields too, even with eight others between them. Null
    // and an array are refused with the type the field needed.
    const std::pair<std::string, std::string> bad[] = {
        {R"({"algorithm":"ed25519","public_key":"k","manifest":"m"})", "missing field `signature`"},
        {R"({"algorithm":"ed25519","public_key":"k","manifest":"m","signature":"s","v":"1",)"
         R"("v":"2"})",
         "duplicate field `v`"},
        {R"({"algorithm":"ed25519","public_key":"k","manifest":"m","signature":"s","1":"","2":"",)"
         R"("3":"","4":"","5":"","6":"","7":"","8":"","9":"","1":""})",
         "duplicate field `1`"},
        {R"({"algorithm":"ed25519","public_key":null,"manifest":"m","signature":"s"})",
         "invalid type for field `public_key`: expected a value, got null"},
        {R"({"algorithm":"ed25519","public_key":"k","manifest":["m"],"signature":"s"})",
         "invalid type for field `manifest`: expected a string, got an array"},
        {R"({"algorithm":"ed25519","algorithm":"x","public_key":"k","manifest":"m",)"
         R"("signature":"s"})",
         "duplicate field `algorithm`"},
    };
    // The message is the reader's own text, without the "serialization:" prefix that
    // LauncherError::serialization adds.
    for (const auto& [doc, detail] : bad) {
        try {
            parse_envelope(doc);
            ADD_FAILURE() << doc << ": accepted";
        } catch (const json_read::Error& e) {
            EXPECT_EQ(std::string(e.what()), detail);
        }
    }
    // What is not JSON is refused by the general reader, whatever the shape around it.
    const std::string good =
        R"({"algorithm":"ed25519","public_key":"k","manifest":"m","signature":"s"})";
    // All of these are refused: trailing text, a second document, a byte-order mark, a cut-off
    // end, a trailing comma, a raw control character and a byte that is not UTF-8. Only a
    // non-empty message is required.
    for (const std::string& doc : std::vector<std::string>{
             good + "x", good + "{}", "\xEF\xBB\xBF" + good, good.substr(0, good.size() - 1),
             R"({"algorithm":"ed25519","public_key":"k","manifest":"m","signature":"s",})",
             "{\"algorithm\":\"ed25519\",\"public_key\":\"k\",\"manifest\":\"m\x01\",\"signature\":"
             "\"s\"}",
             "{\"algorithm\":\"ed25519\",\"public_key\":\"k\",\"manifest\":\"\xff\",\"signature\":"
             "\"s\"}"}) {
        try {
            parse_envelope(doc);
            ADD_FAILURE() << doc << ": accepted";
        } catch (const json_read::Error& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

} // namespace
} // namespace brimvale
