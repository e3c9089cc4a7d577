/*
 * Answers requests on the page's custom scheme from assets built into the program.
 * serve_page_request looks up the path, picks a content type and decompresses the asset. respond
 * wraps the body in a stream-backed WebKit response with fixed security headers. Unknown paths or
 * types get 404, and a failed decompression gets 500 with the exception text.
 */
#include "shell/webkitgtk/page_scheme.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/navigation.hpp"
#include "shell/page_assets.hpp"
#include "shell/webkitgtk/gref.hpp"

namespace brimvale::shell {

namespace {

// Ownership of the body passes to the GBytes: the released string is deleted by the free function
// when the last reference goes, so the stream can outlive this call without a copy. The size is
// read before the release.
void respond(WebKitURISchemeRequest* request, guint status, const char* reason,
             std::string_view content_type, std::unique_ptr<std::string> body) {
    const auto size = static_cast<gint64>(body->size());
    std::string* owned = body.release();
    const auto bytes = GRef<GBytes>::adopt(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        owned));
    const auto stream =
        GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    const auto response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // The Content-Security-Policy goes on every response, errors included, and nosniff stops the
    // browser from guessing a type other than Content-Type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(content_security_policy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

void serve_page_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request is served only if its full URI is a page URI; a missing URI or path is treated as
    // not found.
    const PageAsset* asset =
        uri != nullptr && path != nullptr && is_page_uri(uri) ? find_page_asset(path) : nullptr;
    const auto type = asset != nullptr ? content_type_for(asset->path) : std::nullopt;
    if (asset == nullptr || !type) {
        respond(request, 404, "Not Found", "text/plain",
                std::make_unique<std::string>("not found"));
        return;
    }
    try {
        respond(request, 200, "OK", *type, std::make_unique<std::string>(decompress(*asset)));
    } catch (const std::exception& e) {
        respond(request, 500, "Internal Server Error", "text/plain",
                std::make_unique<std::string>(e.what()));
    }
}

} // namespace brimvale::shell
