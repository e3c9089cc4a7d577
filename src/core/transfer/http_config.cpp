// What every request of the launcher shares, for the shared client and the transfer client alike.
#include <cstdlib>
#include <mutex>
#include <span>

#include <curl/curl.h>

#include "core/build_config.hpp"
#include "core/model/error.hpp"
#include "core/transfer/http.hpp"

namespace brimvale::embedded {
extern const std::span<const unsigned char> brimvale_ca_bundle;
}

namespace brimvale {

namespace {

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool is_plain_http(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

void init_curl() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        throw LauncherError::network(curl_easy_strerror(result));
    }
}

void configure_request(CURL* handle, std::string_view url, const HttpLimits& limits) {
    const std::string url_text(url);
    curl_easy_setopt(handle, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(build::user_agent).c_str());
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // No Accept-Encoding and no decoding: the bytes received are the bytes of the file.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The built-in root set; neither the system store nor a CA path is consulted. It lives as
    // long as the program, so libcurl may point at it rather than copy its few hundred
    // kilobytes for every request (a fifth of the CPU time of 5,000 small downloads).
    curl_blob roots{};
    roots.data = const_cast<unsigned char*>(embedded::brimvale_ca_bundle.data());
    roots.len = embedded::brimvale_ca_bundle.size();
    roots.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);

    // libcurl reads http_proxy, https_proxy, all_proxy and no_proxy (either case, but only the
    // lower-case http_proxy) by itself. The upper-case HTTP_PROXY is honoured here; NO_PROXY still
    // applies to it, since libcurl checks no_proxy for an explicit proxy as well.
    const char* upper_http_proxy =
        is_plain_http(url) && env("http_proxy") == nullptr ? env("HTTP_PROXY") : nullptr;
    // A reused handle keeps its options: clear the explicit proxy when this request has none.
    curl_easy_setopt(handle, CURLOPT_PROXY, upper_http_proxy);

    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limits.total.count()));
    if (limits.stall.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
    } else {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 0L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 0L);
    }
}

} // namespace brimvale
