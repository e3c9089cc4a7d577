/*
 * Decides from a request's method, path, Host, Origin and token whether the loopback server
 * answers it and on which route, and makes the per-process token it checks against. judge_request
 * checks in a fixed order: Host, then Origin, then page files (which need no token), then the
 * token, then the API route and its method.
 */
#include "shell/browser/access.hpp"

#include <array>

#include <sodium.h>

namespace brimvale::shell {

namespace {

constexpr std::string_view command_prefix = "/api/command/";
constexpr std::string_view events_path = "/api/events";
constexpr std::string_view folder_path = "/api/pick-folder";

bool names_this_server(std::string_view value, std::string_view scheme, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    for (const std::string_view host : {"127.0.0.1", "localhost"}) {
        if (value == std::string(scheme) + std::string(host) + suffix) {
            return true;
        }
    }
    return false;
}

bool same_token(std::string_view given, std::string_view expected) {
    // The lengths are no secret: every token has the same one.
    return given.size() == expected.size() && !expected.empty() &&
           sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

} // namespace

std::string make_access_token() {
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // ENCODED_LEN counts the terminating NUL, which the string constructor below stops at; 32
    // bytes give 43 characters.
    std::array<char, sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)>
        text{};
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The raw bytes are wiped once their text form exists.
    sodium_memzero(bytes.data(), bytes.size());
    return std::string(text.data());
}

std::string_view command_of(std::string_view path) {
    if (!path.starts_with(command_prefix)) {
        return {};
    }
    const std::string_view name = path.substr(command_prefix.size());
    // "/api/command/" alone or "/api/command/a/b" yields empty, so such paths end in 404.
    return name.find('/') == std::string_view::npos ? name : std::string_view();
}

Access judge_request(const RequestFacts& request, std::uint16_t port, std::string_view token) {
    if (!names_this_server(request.host, "", port)) {
        return {403, Route::asset};
    }
    if (request.has_origin && !names_this_server(request.origin, "http://", port)) {
        return {403, Route::asset};
    }
    if (!request.path.starts_with("/api/")) {
        // Page files take only reads; any other method gets 405.
        const bool reads = request.method == "GET" || request.method == "HEAD";
        return {reads ? 0 : 405, Route::asset};
    }
    // Checked before the route is matched, so a request without the token gets 403 on every /api/
    // path, known or not.
    if (!request.has_token || !same_token(request.token, token)) {
        return {403, Route::asset};
    }
    if (!command_of(request.path).empty()) {
        return {request.method == "POST" ? 0 : 405, Route::command};
    }
    if (request.path == events_path) {
        return {request.method == "GET" ? 0 : 405, Route::events};
    }
    if (request.path == folder_path) {
        return {request.method == "POST" ? 0 : 405, Route::folder};
    }
    // A token-bearing request for an unknown /api/ path.
    return {404, Route::asset};
}

} // namespace brimvale::shell
