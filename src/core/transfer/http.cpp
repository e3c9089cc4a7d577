// The shared HTTP client for manifest requests, the distribution API addresses and the manifest
// fetch.
#include "core/transfer/http.hpp"

#include <algorithm>

#include <curl/curl.h>

#include "core/model/digest.hpp"
#include "core/model/envelope.hpp"
#include "core/model/error.hpp"
#include "core/model/json_read.hpp"
#include "core/platform/mapping.hpp"
#include "core/transfer/download.hpp"

namespace brimvale {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl would guess "http://" for an address without a scheme; such an address is not a URL
// and is refused before any request is made.
void require_absolute_url(const std::string& url) {
    const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) {
        throw LauncherError::network("out of memory");
    }
    const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (code != CURLUE_OK) {
        throw LauncherError::network("invalid URL " + url + ": " + curl_url_strerror(code));
    }
}

struct Transfer {
    CURL* handle = nullptr;
    std::uint64_t max_body = 0;
    std::string body;
    bool body_refused = false;
    bool too_large = false;
    bool length_checked = false;
};

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// Collects the body of a 2xx answer; any other answer stops the transfer at its first byte of
// body, which is never needed.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!is_success(status)) {
        transfer->body_refused = true;
        return 0;
    }
    const std::size_t length = size * count;
    if (transfer->max_body > 0 && !transfer->length_checked) {
        transfer->length_checked = true;
        // A body that declares its length is refused before any of it is kept when that is over
        // the limit, and otherwise gets exactly the room it needs.
        curl_off_t declared = -1;
        if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
                CURLE_OK &&
            declared >= 0) {
            if (static_cast<std::uint64_t>(declared) > transfer->max_body) {
                transfer->too_large = true;
                return 0;
            }
            transfer->body.reserve(static_cast<std::size_t>(declared));
            platform::advise_large_pages(transfer->body.data(), transfer->body.capacity());
        }
    }
    if (transfer->max_body > 0 && length > transfer->max_body - transfer->body.size()) {
        transfer->too_large = true;
        return 0;
    }
    // Grown by doubling as usual, but never reserved past the limit.
    if (transfer->max_body > 0 && transfer->body.size() + length > transfer->body.capacity()) {
        const std::uint64_t wanted =
            std::max<std::uint64_t>(transfer->body.capacity() * 2, transfer->body.size() + length);
        transfer->body.reserve(static_cast<std::size_t>(std::min(wanted, transfer->max_body)));
        platform::advise_large_pages(transfer->body.data(), transfer->body.capacity());
    }
    transfer->body.append(data, length);
    return length;
}

} // namespace

HttpClient::HttpClient(HttpLimits limits) : limits_(limits) {
    init_curl();
}

HttpClient::Response HttpClient::get(const std::string& url) const {
    require_absolute_url(url);
    // A fresh handle per request keeps concurrent requests from different threads apart.
    const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) {
        throw LauncherError::network("could not create an HTTP request");
    }
    Transfer transfer;
    transfer.handle = handle.get();
    transfer.max_body = limits_.max_body;
    char error_text[CURL_ERROR_SIZE] = {};
    configure_request(handle.get(), url, limits_);
    curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(handle.get());
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (transfer.too_large) {
        throw LauncherError::network("the manifest from " + url + " is larger than " +
                                     size_text(limits_.max_body));
    }
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.body_refused)) {
        throw LauncherError::network(error_text[0] != '\0' ? std::string(error_text)
                                                           : curl_easy_strerror(code));
    }
    Response response;
    response.status = status;
    if (is_success(status)) {
        response.body = std::move(transfer.body);
    }
    return response;
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
    if (bytes >= mebibyte && bytes % mebibyte == 0) {
        return std::to_string(bytes / mebibyte) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

std::string dist_url(const Settings& settings, std::string_view path) {
    std::string origin = effective_origin(settings);
    while (!origin.empty() && origin.back() == '/') {
        origin.pop_back();
    }
    return origin + "/api/dist/v1" + std::string(path);
}

std::string encode_path_segment(std::string_view segment) {
    // A segment of only dots would be read as "this directory" or "the parent" by URL
    // normalisation, so its dots are encoded as well.
    const bool dot_segment = segment == "." || segment == "..";
    constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' ||
                                byte == '~' || (byte == '.' && !dot_segment);
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

VerifiedManifest fetch_verified_manifest(const HttpClient& client, const std::string& url) {
    HttpClient::Response response = client.get(url);
    if (!is_success(response.status)) {
        throw LauncherError::bad_response(url, static_cast<std::uint16_t>(response.status));
    }
    Envelope envelope;
    try {
        // A manifest may be hundreds of megabytes: the body's memory becomes the payload text,
        // which is then decoded where it lies.
        envelope = parse_envelope_taking(std::move(response.body));
    } catch (const json_read::Error& e) {
        throw LauncherError::network(std::string("error decoding response body: ") + e.what());
    }
    return verify_envelope_taking(std::move(envelope));
}

Manifest fetch_manifest(const HttpClient& client, const std::string& url) {
    return fetch_verified_manifest(client, url).manifest;
}

} // namespace brimvale
