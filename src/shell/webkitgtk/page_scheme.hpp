#pragma once

#include <webkit2/webkit2.h>

namespace brimvale::shell {

/// Answers a request of the page's own scheme from the assets built into the program, with the
/// content security policy; anything else is answered 404.
void serve_page_request(WebKitURISchemeRequest* request);

} // namespace brimvale::shell
