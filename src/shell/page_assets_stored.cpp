#include "shell/page_assets.hpp"

#include <stdexcept>

// The page's files as they are, for a build without a Brotli decoder (the Windows build): the
// packer stored them unchanged.
namespace brimvale::shell {

std::string decompress(const PageAsset& asset) {
    if (asset.compressed.size() != asset.size) {
        throw std::runtime_error("damaged page asset " + std::string(asset.path));
    }
    return std::string(reinterpret_cast<const char*>(asset.compressed.data()), asset.size);
}

} // namespace brimvale::shell
