#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brimvale::shell {

/// One file of the page, stored Brotli-compressed in the executable (as it is in a build without
/// a Brotli decoder).
struct PageAsset {
    std::string_view path; ///< "/index.html", "/lib/app.js", ...
    std::span<const unsigned char> compressed;
    std::size_t size; ///< bytes after decompression
};

/// The page's files built into this program (generated at build time).
std::span<const PageAsset> page_assets();

/// The asset served for a request path, or nothing (the request answers 404).
const PageAsset* find_page_asset(std::string_view path);

/// The content type a file's extension implies: HTML, CSS, JavaScript, TrueType font or plain
/// text; nothing for an extension the page does not use.
std::optional<std::string_view> content_type_for(std::string_view path);

/// The asset's bytes as the page wrote them. Throws std::runtime_error when the stored data is
/// damaged.
std::string decompress(const PageAsset& asset);

/// The content security policy every response of the page carries.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; script-src 'self'; connect-src 'self'";

} // namespace brimvale::shell
