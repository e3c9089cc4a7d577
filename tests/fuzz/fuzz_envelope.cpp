// A signed envelope as the launcher reads it from a server: parse_envelope (refusing with
// json_read::Error), then verify_envelope against the key built in and against the key the
// envelope names (refusing with LauncherError). Anything else that escapes is a finding.
// Base64 is strict, so every text it accepts is the one canonical encoding of its bytes.

#include <cstddef>
#include <cstdint>

#include "core/model/envelope.hpp"
#include "core/model/error.hpp"
#include "core/model/json_read.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Envelope envelope;
    try {
        envelope = parse_envelope(fuzz::input_text(data, size));
    } catch (const json_read::Error&) {
        return 0;
    }
    fuzz::require(parse_envelope(to_json(envelope).dump()) == envelope,
                  "an envelope read back from its own text is the same");

    for (const std::string* text :
         {&envelope.public_key, &envelope.manifest, &envelope.signature}) {
        if (const auto bytes = decode_base64(*text)) {
            fuzz::require(encode_base64(*bytes) == *text, "accepted Base64 is canonical");
        }
    }

    try {
        static_cast<void>(verify_envelope(envelope));
    } catch (const LauncherError&) {
    }
    // The envelope's own key stands in for the built-in one, so the key checks see fuzzed keys.
    try {
        static_cast<void>(verify_envelope(envelope, envelope.public_key));
    } catch (const LauncherError&) {
    }
    return 0;
}
