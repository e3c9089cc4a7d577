#pragma once

#include <string_view>

// Where the page lives and where its links may go.
namespace brimvale::shell {

inline constexpr const char* page_scheme = "brimvale";
inline constexpr const char* page_host = "app";
/// The document the window opens.
inline constexpr const char* page_start_uri = "brimvale://app/index.html";

/// Whether `uri` is one of the page's own addresses; the window never leaves them.
bool is_page_uri(std::string_view uri);

/// Whether a link to `uri` may be handed to the desktop's default handler: http, https, mailto
/// and tel addresses.
bool opens_in_default_handler(std::string_view uri);

} // namespace brimvale::shell
