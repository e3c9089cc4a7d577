#include "core/transfer/download.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "core/model/digest.hpp"
#include "core/model/error.hpp"
#include "core/model/text.hpp"
#include "core/platform/platform.hpp"

namespace brimvale {

namespace {

// How much libcurl reads from the connection at once (it still hands the body over in pieces of
// at most 16 KiB). Large reads mean few system calls per megabyte on a fast link.
constexpr long receive_buffer_size = 256 * 1024;

CURL* make_client() {
    init_curl();
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        throw LauncherError::network(curl_easy_strerror(CURLE_FAILED_INIT));
    }
    return handle;
}

// The digest names the cache file. A digest that is not plain hexadecimal text can never match a
// computed one, and taken verbatim it could carry path separators or "..": such a digest names its
// cache file by the SHA-256 of its text instead, so the file stays inside the cache directory and
// the download still ends in the usual digest mismatch.
std::string cache_file_name(const std::string& sha256) {
    const bool plain_hex = !sha256.empty() && sha256.size() <= 128 &&
                           std::all_of(sha256.begin(), sha256.end(), [](char c) {
                               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                           });
    if (plain_hex) {
        return sha256 + ".part";
    }
    return sha256_hex(sha256) + ".part";
}

// One request of `fetch`: what the curl callbacks need and what they found out. A callback cannot
// throw through libcurl, so it records the reason it stopped the transfer here.
struct Transfer {
    Transfer(CURL* handle_, const std::string& url_, const std::filesystem::path& part_,
             std::uint64_t size_, std::uint64_t resume_, const HttpLimits& limits_,
             const DownloadProgress& progress_, const std::atomic<bool>& cancel_)
        : handle(handle_), url(url_), part(part_), size(size_), resume(resume_), limits(limits_),
          progress(progress_), cancel(cancel_) {
        // The most the cache file may hold: the expected size and the allowed excess.
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        bound = limits.excess == 0 || size > max - limits.excess ? max : size + limits.excess;
    }

    CURL* handle;
    const std::string& url;
    const std::filesystem::path& part;
    std::uint64_t size;
    std::uint64_t resume;
    const HttpLimits& limits;
    const DownloadProgress& progress;
    const std::atomic<bool>& cancel;
    std::uint64_t bound = 0;

    // The cache file being written: appended to, or truncated when the download starts over.
    platform::File file;
    std::uint64_t written = 0;
    bool body_started = false;
    bool appended = false;
    bool oversized = false;
    std::optional<LauncherError> failure;
    std::exception_ptr callback_exception;

    // Bytes of body received by this request, and where the current rate window began.
    std::uint64_t received = 0;
    std::uint64_t window_received = 0;
    std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();

    // Called once the head of the final answer is complete (or, failing that, with its first
    // body byte or after an empty body): check the status, then open the cache file. Nothing
    // touches the file before a 2xx answer, so a refused request leaves it exactly as it was.
    bool begin_body() {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) {
            failure = LauncherError::bad_response(
                url, static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L)));
            return false;
        }
        // Any answer but 206 to a Range request carries the whole file; a 206 to a request
        // without Range is taken as the whole file too.
        const std::uint64_t offset = status == 206 ? resume : 0;
        std::error_code ec;
        file = platform::File::open_for_writing(
            part,
            offset > 0 ? platform::File::Existing::append : platform::File::Existing::truncate, ec);
        if (ec) {
            failure = LauncherError::io(part, ec);
            return false;
        }
        written = offset;
        appended = offset > 0;
        body_started = true;
        return true;
    }

    // Called by libcurl while the request runs, at least about once a second even when nothing
    // arrives. Each window of `rate_window` must bring its share of bytes, so a trickle ends as
    // surely as a stall.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& transfer = *static_cast<Transfer*>(user);
        const HttpLimits& limits = transfer.limits;
        if (limits.min_rate == 0 || limits.rate_window.count() <= 0) {
            return 0;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - transfer.window_start < limits.rate_window) {
            return 0;
        }
        const auto window_ms = static_cast<std::uint64_t>(limits.rate_window.count());
        const std::uint64_t required = limits.min_rate * window_ms / 1000;
        if (transfer.received - transfer.window_received < required) {
            transfer.failure =
                LauncherError::network("the download from " + transfer.url + " is too slow");
            return 1;
        }
        transfer.window_start = now;
        transfer.window_received = transfer.received;
        return 0;
    }

    static std::size_t on_header(char* data, std::size_t, std::size_t length, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        if (transfer.body_started) {
            return length; // trailer lines after a chunked body
        }
        // The blank line ends a response head. Interim (1xx) answers and redirects that are
        // followed end the same way but are not 2xx, so only the final answer starts the body.
        const std::string_view line(data, length);
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200 && status <= 299 && !transfer.begin_body()) {
                return 0;
            }
        }
        return length;
    }

    static std::size_t on_body(char* data, std::size_t, std::size_t length, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        if (!transfer.body_started && !transfer.begin_body()) {
            return 0;
        }
        if (length == 0) {
            return 0;
        }
        if (transfer.cancel.load()) {
            transfer.failure = LauncherError::message("cancelled");
            return 0;
        }
        transfer.received += length;
        // A server that sends far more than the file stops here, before the piece is written.
        if (length > transfer.bound - transfer.written) {
            transfer.oversized = true;
            transfer.failure = LauncherError::network("the server sent more than " +
                                                      std::to_string(transfer.size) +
                                                      " bytes for " + transfer.url);
            return 0;
        }
        if (const std::error_code ec = transfer.file.write_all(data, length)) {
            transfer.failure = LauncherError::io(transfer.part, ec);
            return 0;
        }
        transfer.written += length;
        try {
            transfer.progress(transfer.written, std::max(transfer.size, transfer.written));
        } catch (...) {
            transfer.callback_exception = std::current_exception();
            return 0;
        }
        return length;
    }
};

} // namespace

std::string hash_file(const std::filesystem::path& path) {
    std::error_code ec;
    platform::File file = platform::File::open_for_reading(path, ec);
    if (ec) {
        throw LauncherError::io(path, ec);
    }
    return hash_file(file, path);
}

std::string hash_file(platform::File& file, const std::filesystem::path& shown_as) {
    std::optional<Sha256> digest;
    try {
        digest.emplace();
    } catch (const std::runtime_error&) {
        throw LauncherError::io(display_text(shown_as), "cannot start SHA-256");
    }
    constexpr std::size_t buffer_size = 1024 * 1024;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
    for (;;) {
        std::size_t got = 0;
        if (const std::error_code ec = file.read(buffer.get(), buffer_size, got)) {
            throw LauncherError::io(shown_as, ec);
        }
        if (got == 0) {
            break;
        }
        digest->update(buffer.get(), got);
    }
    return digest->finish_hex();
}

void remove_stale_cache_files(const std::filesystem::path& dir,
                              std::chrono::system_clock::duration max_age) {
    // Best effort throughout: a cache file that cannot be looked at or removed simply stays.
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code entry_error;
        if (it->path().extension() != ".part" || !it->is_regular_file(entry_error)) {
            continue;
        }
        const auto written = it->last_write_time(entry_error);
        if (!entry_error && now - written > max_age) {
            std::filesystem::remove(it->path(), entry_error);
        }
    }
}

void Downloader::ClientFree::operator()(CURL* handle) const {
    curl_easy_cleanup(handle);
}

Downloader::Downloader(std::filesystem::path dir, HttpLimits limits)
    : dir_(std::move(dir)), client_(make_client()), limits_(limits) {
    // Options that stay the same for every request of this client; configure_request adds the
    // shared ones before each request, which keeps the handle and its open connection.
    CURL* handle = client_.get();
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text_.data());
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Proxy CONNECT answers are not the answer to the download request.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, receive_buffer_size);

    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) {
        throw LauncherError::io(dir_, ec);
    }
}

Downloader::~Downloader() = default;

std::filesystem::path Downloader::fetch(const std::string& url, const std::string& sha256,
                                        std::uint64_t size, const DownloadProgress& progress,
                                        const std::atomic<bool>& cancel) {
    const std::filesystem::path part = dir_ / cache_file_name(sha256);

    // A finished earlier download needs no request.
    std::error_code ec;
    const std::uintmax_t existing = std::filesystem::file_size(part, ec);
    const bool present = !ec;
    if (present && existing == size && hash_file(part) == sha256) {
        progress(size, size);
        return part;
    }
    std::uint64_t resume = present ? existing : 0;
    if (resume >= size) {
        // Longer than expected, or full length with the wrong content: start over.
        std::filesystem::remove(part, ec);
        static_cast<void>(ec);
        resume = 0;
    }

    bool appended = receive(url, part, size, resume, progress, cancel);
    for (;;) {
        const std::string actual = hash_file(part);
        if (actual == sha256) {
            return part;
        }
        std::filesystem::remove(part, ec);
        static_cast<void>(ec);
        // The bytes kept from an earlier attempt may be what is wrong: one more request from
        // the start decides.
        if (!appended) {
            throw LauncherError::hash_mismatch(url, sha256, actual);
        }
        appended = receive(url, part, size, 0, progress, cancel);
    }
}

bool Downloader::receive(const std::string& url, const std::filesystem::path& part,
                         std::uint64_t size, std::uint64_t resume, const DownloadProgress& progress,
                         const std::atomic<bool>& cancel) {
    CURL* handle = client_.get();
    Transfer transfer(handle, url, part, size, resume, limits_, progress, cancel);
    configure_request(handle, url, limits_);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    // The handle keeps its options between requests, so the range is cleared when not resuming.
    const std::string range = std::to_string(resume) + "-";
    curl_easy_setopt(handle, CURLOPT_RANGE, resume > 0 ? range.c_str() : nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    error_text_[0] = '\0';

    const CURLcode code = curl_easy_perform(handle);
    // Whatever stopped the transfer, the bytes written so far stay in the cache file.
    const std::error_code close_error = transfer.file.close();
    if (transfer.callback_exception) {
        std::rethrow_exception(transfer.callback_exception);
    }
    if (transfer.oversized) {
        // What this server sent is not the file: nothing of it is worth resuming.
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
    }
    // A callback that stops the transfer makes libcurl report a write error; the recorded
    // reason is the real one.
    if (transfer.failure) {
        throw *transfer.failure;
    }
    if (code != CURLE_OK) {
        throw LauncherError::network(error_text_[0] != '\0' ? std::string(error_text_.data())
                                                            : curl_easy_strerror(code));
    }
    if (!transfer.body_started) {
        // An answer without a body: the status decides, and a 2xx answer leaves an empty file.
        if (!transfer.begin_body()) {
            throw *transfer.failure;
        }
        if (const std::error_code empty_error = transfer.file.close()) {
            throw LauncherError::io(part, empty_error);
        }
    }
    if (close_error) {
        throw LauncherError::io(part, close_error);
    }
    return transfer.appended;
}

std::string sha256_of(std::string_view bytes) {
    return sha256_hex(bytes);
}

} // namespace brimvale
