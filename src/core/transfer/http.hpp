#pragma once

/// The transfer layer: moving bytes in from outside (the HTTP clients and the manifest fetch,
/// downloads resumed, checked and cached, and running the patch tool that turns an old file and a
/// patch into a new one). It may include the model and platform layers, never update or app.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/model/envelope.hpp"
#include "core/model/manifest.hpp"
#include "core/model/settings.hpp"

typedef void CURL;

namespace brimvale {

/// Limits of one HTTP client; zero means no limit.
struct HttpLimits {
    std::chrono::seconds connect{0};
    /// Abort when less than one byte per second arrives over this long.
    std::chrono::seconds stall{0};
    std::chrono::seconds total{0};
    /// Largest body the client keeps (the manifest client); a longer one is refused as soon as
    /// its declared length or the bytes received pass it.
    std::uint64_t max_body = 0;
    /// A download fails when fewer than `min_rate` bytes per second arrive on average over
    /// `rate_window` (the transfer client).
    std::uint64_t min_rate = 0;
    std::chrono::milliseconds rate_window{0};
    /// How many bytes past its expected size a download may receive before it is stopped (the
    /// transfer client).
    std::uint64_t excess = 0;
    /// The most bytes per second all downloads of one `Downloader` receive together; 0 for no
    /// limit (the transfer client).
    std::uint64_t max_rate = 0;
};

/// "256 MiB" for whole mebibytes, else "{n} bytes".
std::string size_text(std::uint64_t bytes);

/// libcurl's process-wide set-up, run once whichever thread creates the first handle; every
/// creator of handles calls it first. Throws Network when the set-up failed.
void init_curl();

/// Applies what every launcher request shares: the User-Agent, HTTP/1.1, http and https only
/// (for redirects too), at most 10 redirects, peers verified against the built-in root set,
/// proxies from the environment, no content encoding; then `limits`. Also sets the URL, so the
/// upper-case HTTP_PROXY can be honoured for plain-HTTP addresses.
void configure_request(CURL* handle, std::string_view url, const HttpLimits& limits);

/// The shared client for manifest requests: 10 s to connect, 30 s for a whole request.
/// Safe to use from several threads at once.
class HttpClient {
public:
    struct Response {
        long status = 0;
        std::string body;
    };

    /// Room for releases of hundreds of thousands of files with patches from earlier releases.
    static constexpr std::uint64_t max_manifest_body = std::uint64_t{256} << 20;
    static constexpr HttpLimits default_limits{std::chrono::seconds(10), std::chrono::seconds(0),
                                               std::chrono::seconds(30), max_manifest_body};

    explicit HttpClient(HttpLimits limits = default_limits);

    /// GET `url`; throws Network on transport failure, and when the body passes the limit
    /// (which stops the transfer there). The body is read only for 2xx answers.
    Response get(const std::string& url) const;

private:
    HttpLimits limits_;
};

/// Trimmed origin + "/api/dist/v1" + `path`.
std::string dist_url(const Settings& settings, std::string_view path);

/// Percent-encodes `segment` as one URL path segment (unreserved characters stay).
std::string encode_path_segment(std::string_view segment);

/// A manifest proven by its signature, with the SHA-256 of the signed bytes it was read from.
using VerifiedManifest = SignedManifest;

/// GET, status check, envelope decoding and verification against the built-in key.
VerifiedManifest fetch_verified_manifest(const HttpClient& client, const std::string& url);
/// The same, for callers that need only the manifest.
Manifest fetch_manifest(const HttpClient& client, const std::string& url);

} // namespace brimvale
