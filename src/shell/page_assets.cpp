#include "shell/page_assets.hpp"

#include <stdexcept>

#include <brotli/decode.h>

namespace brimvale::shell {

const PageAsset* find_page_asset(std::string_view path) {
    for (const auto& asset : page_assets()) {
        if (asset.path == path) {
            return &asset;
        }
    }
    return nullptr;
}

std::optional<std::string_view> content_type_for(std::string_view path) {
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto extension = path.substr(dot + 1);
    // Module scripts run only when served with a JavaScript type.
    if (extension == "html") {
        return "text/html";
    }
    if (extension == "css") {
        return "text/css";
    }
    if (extension == "js" || extension == "mjs") {
        return "text/javascript";
    }
    if (extension == "ttf") {
        return "font/ttf";
    }
    if (extension == "txt") {
        return "text/plain";
    }
    return std::nullopt;
}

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
