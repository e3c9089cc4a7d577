#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Who may talk to the launcher's loopback server. The page reaches it from the player's own
// browser, where any other site could send requests to 127.0.0.1 too: by name after rebinding its
// DNS (a foreign Host), from its own pages (a foreign Origin) or blindly (no token). Only the page
// the launcher opened knows the token, which travels in the address's fragment and never in a
// request line.
namespace brimvale::shell {

/// 32 random bytes as unpadded base64url: the secret of one launcher process.
std::string make_access_token();

/// What a request may reach.
enum class Route {
    asset,   ///< a file of the page (GET or HEAD, no token)
    command, ///< POST /api/command/{name}
    events,  ///< GET /api/events
    folder,  ///< POST /api/pick-folder
};

/// The parts of a request the server judges it by. Absent headers are empty with `has_*` false.
struct RequestFacts {
    std::string_view method;
    std::string_view path;
    std::string_view host;
    bool has_origin = false;
    std::string_view origin;
    bool has_token = false;
    std::string_view token;
};

/// The judgement: `status` is 0 when the request may be served on `route`, else the HTTP status
/// that refuses it (403 for a stranger, 405 for a method the route does not take).
struct Access {
    int status = 0;
    Route route = Route::asset;
};

/// Judges a request to the server listening on 127.0.0.1:`port` whose secret is `token`: the
/// Host must name this server (by 127.0.0.1 or localhost), an Origin must be its own, and every
/// route but the page's files needs the token. Tokens are compared in constant time.
Access judge_request(const RequestFacts& request, std::uint16_t port, std::string_view token);

/// The command a command route names; empty when the path names none.
std::string_view command_of(std::string_view path);

} // namespace brimvale::shell
