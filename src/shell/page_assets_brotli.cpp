#include "shell/page_assets.hpp"

#include <stdexcept>

#include <brotli/decode.h>

namespace brimvale::shell {

std::string decompress(const PageAsset& asset) {
    std::string bytes(asset.size, '\0');
    std::size_t decoded = bytes.size();
    // The stored size is exact, so one call fills the buffer; a stream that decodes to anything
    // else is damaged.
    const auto result =
        BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
        throw std::runtime_error("damaged page asset " + std::string(asset.path));
    }
    return bytes;
}

} // namespace brimvale::shell
