// A manifest document as the launcher reads it once its signature holds: parse_manifest, which
// refuses with json_read::Error; anything else that escapes is a finding. A manifest that was read
// must write back to a document that reads as itself.

#include <cstddef>
#include <cstdint>

#include "core/model/json_read.hpp"
#include "core/model/manifest.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Manifest manifest;
    try {
        manifest = parse_manifest(fuzz::input_text(data, size));
    } catch (const json_read::Error&) {
        return 0;
    }
    fuzz::require(parse_manifest(to_json(manifest).dump()) == manifest,
                  "a manifest read back from its own document is the same");
    return 0;
}
