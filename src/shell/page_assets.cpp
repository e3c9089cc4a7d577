/*
 * Looks up the built-in page files by request path and maps a path's final extension to the
 * content type its response carries.
 */
#include "shell/page_assets.hpp"

namespace brimvale::shell {

const PageAsset* find_page_asset(std::string_view path) {
    // A linear scan; the first exact match wins.
    for (const auto& asset : page_assets()) {
        if (asset.path == path) {
            return &asset;
        }
    }
    return nullptr;
}

std::optional<std::string_view> content_type_for(std::string_view path) {
    const auto dot = path.rfind('.');
    // A dot before the last slash, as in "/lib.v2/app", is a directory name, not an extension.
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

} // namespace brimvale::shell
