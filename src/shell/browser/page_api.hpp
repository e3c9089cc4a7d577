#pragma once

#include <string>
#include <string_view>

namespace brimvale::shell {

/// Where the page API script of the browser shell is served.
inline constexpr std::string_view browser_api_path = "/brimvale-shell.js";

/// The page API (window.brimvale) over HTTP: commands as POST requests, events read from a
/// server-sent event stream, both with the token the page found in its address's fragment. A
/// classic script, so it has run before the page's module does.
std::string_view browser_api_script();

/// The page's document with the page API script loaded first in its head.
std::string with_browser_api(std::string document);

} // namespace brimvale::shell
