// A manifest document as the launcher reads it once its signature holds: parse_manifest, which
// refuses with json_read::Error; anything else that escapes is a finding. A manifest that was read
// must write back to a document that reads as itself, and the quick path for plain texts must read
// exactly what the general reader reads.

#include <cstddef>
#include <cstdint>

#include "core/model/json_read.hpp"
#include "core/model/manifest.hpp"
#include "core/model/plain_manifest.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::input_text(data, size);
    if (const std::optional<Manifest> plain = read_plain_manifest(text)) {
        std::optional<Manifest> general;
        try {
            general = read_manifest_document(text);
        } catch (const json_read::Error&) {
        }
        if (general) {
            fuzz::require(*plain == *general, "both readers read a plain text alike");
        } else {
            // The one refusal left to both paths of parse_manifest: sizes that add up past 64 bits.
            bool refused = false;
            try {
                parse_manifest(text);
            } catch (const json_read::Error&) {
                refused = true;
            }
            fuzz::require(refused, "the general reader refuses a plain text only for its sizes");
        }
    }
    Manifest manifest;
    try {
        manifest = parse_manifest(text);
    } catch (const json_read::Error&) {
        return 0;
    }
    fuzz::require(parse_manifest(to_json(manifest).dump()) == manifest,
                  "a manifest read back from its own document is the same");
    return 0;
}
