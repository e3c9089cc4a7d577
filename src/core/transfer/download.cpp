#include "core/transfer/download.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "core/model/digest.hpp"
#include "core/model/error.hpp"
#include "core/model/text.hpp"
#include "core/platform/files.hpp"
#include "core/transfer/token_bucket.hpp"

namespace brimvale {

namespace {

// How much libcurl reads from the connection at once (it still hands the body over in pieces of
// at most 16 KiB). Large reads mean few system calls per megabyte on a fast link.
constexpr long receive_buffer_size = 256 * 1024;
// The caller waiting for a download is woken for its progress at most this often (and for its
// first and last report): waking a sleeping thread for every piece that arrives costs more CPU
// time than hashing the piece, and no one reads a counter faster.
constexpr std::chrono::milliseconds progress_wake_interval{10};
// Downloads at least this large are written back to the disk as soon as they are complete.
constexpr std::uint64_t early_writeback_size = 1024 * 1024;

CURLM* make_client() {
    init_curl();
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        throw LauncherError::network(curl_easy_strerror(CURLE_FAILED_INIT));
    }
    return multi;
}

bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

Sha256 new_digest() {
    try {
        return Sha256();
    } catch (const std::runtime_error&) {
        throw LauncherError::network("cannot start SHA-256");
    }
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
    // The rate shared with the other transfers of the run, when it is limited, and this
    // transfer's turn while it waits for it (paused by its write callback), else 0.
    TokenBucket* budget = nullptr;
    std::uint64_t held_turn = 0;

    // The cache file being written: appended to, or truncated when the download starts over.
    platform::File file;
    // SHA-256 of the cache file's bytes from offset 0: the kept bytes of a resumed file, then
    // every piece as it is written.
    Sha256 digest = new_digest();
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
        auto opened =
            platform::File::open_for_writing(part, offset > 0 ? platform::File::Existing::append
                                                              : platform::File::Existing::truncate);
        if (!opened) {
            failure = LauncherError::io(part, opened.error().code);
            return false;
        }
        file = std::move(*opened);
        if (offset == 0 && resume > 0) {
            digest = new_digest(); // the kept bytes are overwritten
        }
        written = offset;
        appended = offset > 0;
        body_started = true;
        return true;
    }

    // Called by libcurl while the request runs, at least about once a second even when nothing
    // arrives: while it connects, waits for the answer's head or for the next piece. So a raised
    // cancel ends a transfer within a second whatever the server does. Each window of
    // `rate_window` must bring its share of bytes, so a trickle ends as surely as a stall.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& transfer = *static_cast<Transfer*>(user);
        if (transfer.cancel.load()) {
            transfer.failure = LauncherError::message("cancelled");
            return 1;
        }
        const HttpLimits& limits = transfer.limits;
        if (limits.min_rate == 0 || limits.rate_window.count() <= 0) {
            return 0;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - transfer.window_start < limits.rate_window) {
            return 0;
        }
        const auto window_ms = static_cast<std::uint64_t>(limits.rate_window.count());
        std::uint64_t required = limits.min_rate * window_ms / 1000;
        // Held back by the run's own limit, a transfer may fall below the rate through no fault
        // of its server: it is too slow only when nothing arrived at all.
        if (transfer.budget != nullptr && transfer.budget->held_since(transfer.window_start)) {
            required = std::min<std::uint64_t>(required, 1);
        }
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
        if (transfer.budget != nullptr) {
            // The piece waits in libcurl, which hands it over again once the queue lets the
            // transfer go on.
            const auto now = TokenBucket::Clock::now();
            if (transfer.budget->wait(now) > TokenBucket::Clock::duration::zero()) {
                transfer.held_turn = transfer.budget->hold(now);
                return CURL_WRITEFUNC_PAUSE;
            }
            transfer.budget->take(length, now);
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
        if (const auto written = transfer.file.write_all(data, length); !written) {
            transfer.failure = LauncherError::io(transfer.part, written.error().code);
            return 0;
        }
        transfer.digest.update(data, length);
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
    auto file = platform::File::open_for_reading(path);
    if (!file) {
        throw LauncherError::io(path, file.error().code);
    }
    return hash_file(*file, path);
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
        const auto got = file.read(buffer.get(), buffer_size);
        if (!got) {
            throw LauncherError::io(shown_as, got.error().code);
        }
        if (*got == 0) {
            break;
        }
        digest->update(buffer.get(), *got);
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

void Downloader::ClientFree::operator()(CURLM* handle) const {
    curl_multi_cleanup(handle);
}

Downloader::Downloader(std::filesystem::path dir, HttpLimits limits)
    : dir_(std::move(dir)), client_(make_client()), limits_(limits) {
    if (limits_.max_rate > 0) {
        budget_.emplace(limits_.max_rate, token_bucket_burst(limits_.max_rate),
                        TokenBucket::Clock::now());
    }
    CURLM* multi = client_.get();
    // HTTP/2 streams share one connection where the server offers it; otherwise each transfer
    // at once has a kept-alive connection of its own.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(DownloadQueue::default_ahead));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(DownloadQueue::default_ahead));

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
    DownloadQueue queue(*this, {DownloadJob{url, sha256, size}}, cancel, 1);
    return queue.take(0, progress);
}

namespace {

struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// One download as the queue's thread runs it.
struct Active {
    std::size_t index = 0;
    const DownloadJob* job = nullptr;
    std::filesystem::path part;
    std::unique_ptr<CURL, EasyFree> handle;
    DownloadProgress progress;
    // The address being fetched: the job's `url`, then each of its `fallback_urls` in turn.
    std::string url;
    std::size_t fallbacks_tried = 0;
    std::unique_ptr<Transfer> transfer;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    // A resumed download whose result does not match is fetched once more from its start.
    bool retried = false;
};

// Whether another copy of the bytes may succeed where this address failed: the transfer broke
// or was refused by the server, the server is failing or lacks the file, or it sent other
// bytes. A cancel, a local disk's failure or any other refusal would end the same everywhere.
bool another_copy_may_help(const LauncherError& error) {
    switch (error.kind()) {
    case ErrorKind::Network:
    case ErrorKind::HashMismatch:
        return true;
    case ErrorKind::BadResponse: {
        const auto status = std::get<LauncherError::BadResponse>(error.detail()).status;
        return status >= 500 || status == 404;
    }
    case ErrorKind::Io:
    case ErrorKind::Message:
    case ErrorKind::SignatureInvalid:
    case ErrorKind::Serialization:
    case ErrorKind::PatchTool:
        return false;
    }
    return false;
}

} // namespace

// What the caller's thread and the queue's thread share, and the queue's thread itself.
struct DownloadQueue::State {
    // How the caller sees one download.
    struct Slot {
        enum class Stage { waiting, running, done, failed };
        Stage stage = Stage::waiting;
        // Progress reports the caller has not shown yet: (bytes on disk, expected size). Reports
        // that only count on replace the last one, so a caller busy with an earlier file finds
        // two reports per start of the transfer at most, however large the file.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        // Lines for the log the caller has not taken yet: addresses that failed.
        std::vector<std::string> notes;
        // When the caller was last woken for a report of this download (unset before the
        // first), and whether it has yet to take the reports it was woken for.
        std::optional<std::chrono::steady_clock::time_point> woken;
        bool wake_pending = false;
        // The last count reported, and whether it was the first of a download started over.
        std::optional<std::uint64_t> last_count;
        bool restarted = false;
        std::filesystem::path result;
        std::exception_ptr error;
    };

    State(Downloader& downloader_, std::vector<DownloadJob> jobs_, const std::atomic<bool>& cancel_,
          std::size_t ahead_)
        : downloader(downloader_), jobs(std::move(jobs_)), cancel(cancel_),
          ahead(std::max<std::size_t>(ahead_, 1)), slots(jobs.size()) {
        for (const auto& job : jobs) {
            parts.push_back(downloader.dir() / cache_file_name(job.sha256));
        }
    }

    Downloader& downloader;
    // The queue's thread only, once it runs (a replacement reaches it through `replacements`).
    std::vector<DownloadJob> jobs;
    const std::atomic<bool>& cancel;
    const std::size_t ahead;
    std::vector<std::filesystem::path> parts;

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by `mutex`.
    std::vector<Slot> slots;
    std::size_t taken = 0;
    bool stop = false;
    std::vector<std::pair<std::size_t, DownloadJob>> replacements;

    // The queue's thread only.
    std::size_t next = 0;
    // Replaced downloads waiting to start again.
    std::vector<std::size_t> restarts;
    bool failed_any = false;
    std::exception_ptr first_failure;
    std::map<CURL*, std::unique_ptr<Active>> active;
    std::vector<std::unique_ptr<CURL, EasyFree>> idle_handles;

    std::thread worker;

    CURLM* multi() const { return downloader.client_.get(); }

    void report(std::size_t index, std::uint64_t written, std::uint64_t expected) {
        bool wake = false;
        {
            const std::lock_guard lock(mutex);
            Slot& slot = slots[index];
            auto& reports = slot.reports;
            // A count that goes back starts the download over: the caller sees the last count
            // before it and the first after it.
            const bool restart = slot.last_count && written < *slot.last_count;
            slot.last_count = written;
            if (!reports.empty() && !restart && !slot.restarted) {
                reports.back() = {written, expected};
            } else {
                reports.emplace_back(written, expected);
            }
            slot.restarted = restart;
            // A caller woken and not yet there takes this report too; a caller busy with an
            // earlier download finds it when it comes to this one.
            if (index == taken && !slot.wake_pending) {
                const auto now = std::chrono::steady_clock::now();
                wake = !slot.woken || restart || written >= expected ||
                       now - *slot.woken >= progress_wake_interval;
                if (wake) {
                    slot.woken = now;
                    slot.wake_pending = true;
                }
            }
        }
        if (wake) {
            changed.notify_all();
        }
    }

    void note(std::size_t index, std::string text) {
        {
            const std::lock_guard lock(mutex);
            slots[index].notes.push_back(std::move(text));
        }
        changed.notify_all();
    }

    // Hands the download's result or failure to the caller. A failure is moved in, so that this
    // thread keeps no reference to it (but `first_failure`, held until the queue is destroyed):
    // the caller who drops it then destroys it, never this thread while the caller reads it.
    void settle(std::size_t index, std::filesystem::path result, std::exception_ptr error) {
        // The first failure ends the run that waits for these downloads: none starts after it.
        // The caller finds its way around a replaceable one.
        if (error && !failed_any && !jobs[index].replaceable) {
            failed_any = true;
            first_failure = error;
        }
        {
            const std::lock_guard lock(mutex);
            Slot& slot = slots[index];
            slot.stage = error ? Slot::Stage::failed : Slot::Stage::done;
            slot.result = std::move(result);
            slot.error = std::move(error);
        }
        changed.notify_all();
    }

    // Whether download `index` may start: its turn has come, and no download of the same cache
    // file is running or waits, finished, for the caller to use it.
    bool may_start(std::size_t index, std::size_t current) const {
        if (jobs[index].deferred) {
            return index <= current + ahead; // it makes no transfer
        }
        if (index > current + ahead || active.size() >= ahead || part_busy(parts[index])) {
            return false;
        }
        for (std::size_t other = current; other < index; ++other) {
            if (parts[other] == parts[index]) {
                return false;
            }
        }
        return true;
    }

    bool part_busy(const std::filesystem::path& part) const {
        return std::any_of(active.begin(), active.end(),
                           [&](const auto& running) { return running.second->part == part; });
    }

    std::unique_ptr<CURL, EasyFree> take_handle() {
        if (!idle_handles.empty()) {
            auto handle = std::move(idle_handles.back());
            idle_handles.pop_back();
            return handle;
        }
        std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
        if (!handle) {
            throw LauncherError::network(curl_easy_strerror(CURLE_FAILED_INIT));
        }
        return handle;
    }

    // Starts download `index`, or settles it at once when its cache file is already complete.
    void start(std::size_t index) {
        const DownloadJob& job = jobs[index];
        const std::filesystem::path& part = parts[index];
        {
            const std::lock_guard lock(mutex);
            slots[index].stage = Slot::Stage::running;
        }
        if (job.deferred) {
            settle(index, {}, nullptr);
            return;
        }
        // A finished earlier download needs no request.
        std::error_code ec;
        const std::uintmax_t existing = std::filesystem::file_size(part, ec);
        const bool present = !ec;
        if (present && existing == job.size && hash_file(part) == job.sha256) {
            report(index, job.size, job.size);
            settle(index, part, nullptr);
            return;
        }
        std::uint64_t resume = present ? existing : 0;
        if (resume >= job.size) {
            // Longer than expected, or full length with the wrong content: start over.
            std::filesystem::remove(part, ec);
            resume = 0;
        }
        auto entry = std::make_unique<Active>();
        entry->index = index;
        entry->job = &job;
        entry->part = part;
        entry->url = job.url;
        entry->handle = take_handle();
        entry->progress = [this, index](std::uint64_t written, std::uint64_t expected) {
            report(index, written, expected);
        };
        begin(*entry, resume);
        CURL* handle = entry->handle.get();
        active.emplace(handle, std::move(entry));
    }

    // Sets up one request of `entry` from `resume` and hands it to the client.
    void begin(Active& entry, std::uint64_t resume) {
        const DownloadJob& job = *entry.job;
        const HttpLimits& limits = downloader.limits_;
        CURL* handle = entry.handle.get();
        entry.transfer = std::make_unique<Transfer>(handle, entry.url, entry.part, job.size, resume,
                                                    limits, entry.progress, cancel);
        Transfer& transfer = *entry.transfer;
        transfer.budget = downloader.budget_ ? &*downloader.budget_ : nullptr;
        if (resume > 0 && !hash_kept_bytes(transfer)) {
            transfer.resume = 0; // the kept bytes cannot be read back: start over
        }
        curl_easy_reset(handle);
        configure_request(handle, entry.url, limits);
        // HTTP/2 where the server offers it (over TLS): a transfer then waits for a connection
        // that may carry several at once rather than opening one more. Plain HTTP stays 1.1,
        // with a connection per transfer.
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        curl_easy_setopt(handle, CURLOPT_PIPEWAIT, is_https(entry.url) ? 1L : 0L);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, entry.error_text.data());
        entry.error_text[0] = '\0';
        curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
        curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        // Proxy CONNECT answers are not the answer to the download request.
        curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE,
                         limits.max_rate > 0
                             ? receive_buffer_for_rate(limits.max_rate, receive_buffer_size)
                             : receive_buffer_size);
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        const std::string range = std::to_string(transfer.resume) + "-";
        curl_easy_setopt(handle, CURLOPT_RANGE, transfer.resume > 0 ? range.c_str() : nullptr);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        const CURLMcode added = curl_multi_add_handle(multi(), handle);
        if (added != CURLM_OK) {
            throw LauncherError::network(curl_multi_strerror(added));
        }
    }

    // Feeds the kept bytes of a resumed cache file to the transfer's digest.
    static bool hash_kept_bytes(Transfer& transfer) {
        auto file = platform::File::open_for_reading(transfer.part);
        if (!file) {
            return false;
        }
        constexpr std::size_t buffer_size = 256 * 1024;
        const std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
        std::uint64_t left = transfer.resume;
        while (left > 0) {
            const auto wanted =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_size));
            const auto got = file->read(buffer.get(), wanted);
            if (!got || *got == 0) {
                return false;
            }
            transfer.digest.update(buffer.get(), *got);
            left -= *got;
        }
        return true;
    }

    // Concludes the request of `entry` that the client reports as finished with `code`: settles
    // the download, or starts it once more from the beginning.
    void finish(Active& entry, CURLcode code) {
        curl_multi_remove_handle(multi(), entry.handle.get());
        Transfer& transfer = *entry.transfer;
        const DownloadJob& job = *entry.job;
        const std::filesystem::path& part = entry.part;
        // Whatever stopped the transfer, the bytes written so far stay in the cache file. Those
        // of a whole large file start on their way to the disk now: the flush before the next
        // checkpoint then waits for less, while the next transfers go on. Small files go
        // together in that flush, in fewer and larger writes than one request each.
        if (code == CURLE_OK && entry.job->size >= early_writeback_size) {
            transfer.file.start_writeback();
        }
        const auto closed = transfer.file.close();
        std::exception_ptr error;
        try {
            if (transfer.callback_exception) {
                std::rethrow_exception(transfer.callback_exception);
            }
            if (transfer.oversized) {
                // What this server sent is not the file: nothing of it is worth resuming.
                std::error_code ignored;
                std::filesystem::remove(part, ignored);
            }
            // A callback that stops the transfer makes libcurl report a write error; the
            // recorded reason is the real one.
            if (transfer.failure) {
                throw *transfer.failure;
            }
            if (code != CURLE_OK) {
                throw LauncherError::network(entry.error_text[0] != '\0'
                                                 ? std::string(entry.error_text.data())
                                                 : curl_easy_strerror(code));
            }
            if (!transfer.body_started) {
                // An answer without a body: the status decides, and a 2xx answer leaves an
                // empty file.
                if (!transfer.begin_body()) {
                    throw *transfer.failure;
                }
                if (const auto empty_closed = transfer.file.close(); !empty_closed) {
                    throw LauncherError::io(part, empty_closed.error().code);
                }
            }
            if (!closed) {
                throw LauncherError::io(part, closed.error().code);
            }
            const std::string actual = transfer.digest.finish_hex();
            if (actual == job.sha256) {
                settle(entry.index, part, nullptr);
                release(entry);
                return;
            }
            std::error_code ignored;
            std::filesystem::remove(part, ignored);
            // The bytes kept from an earlier attempt may be what is wrong: one more request
            // from the start decides.
            if (!transfer.appended || entry.retried) {
                throw LauncherError::hash_mismatch(entry.url, job.sha256, actual);
            }
            entry.retried = true;
            begin(entry, 0);
            return;
        } catch (...) {
            error = std::current_exception();
        }
        // Outside the handlers: the failure is handed over with the last reference this
        // thread holds (see `settle`).
        try {
            if (try_next_address(entry, error)) {
                return;
            }
        } catch (...) {
            error = std::current_exception(); // the next request could not be made
        }
        settle(entry.index, {}, std::move(error));
        release(entry);
    }

    // Starts `entry` over at its next address when it has one and `error` may not happen
    // there. The bytes kept in the cache file are resumed: they were checked by nothing yet but
    // the final digest, which they meet only if they are the same file's.
    bool try_next_address(Active& entry, const std::exception_ptr& error) {
        const DownloadJob& job = *entry.job;
        if (entry.fallbacks_tried >= job.fallback_urls.size() || cancel.load()) {
            return false;
        }
        std::string reason;
        try {
            std::rethrow_exception(error);
        } catch (const LauncherError& failure) {
            if (!another_copy_may_help(failure)) {
                return false;
            }
            reason = failure.display();
        } catch (...) {
            return false;
        }
        const std::string& next_url = job.fallback_urls[entry.fallbacks_tried++];
        note(entry.index,
             "could not download " + entry.url + " (" + reason + "); trying " + next_url);
        entry.url = next_url;
        entry.retried = false;
        std::error_code ec;
        std::uint64_t kept = std::filesystem::file_size(entry.part, ec);
        if (ec || kept >= job.size) {
            std::filesystem::remove(entry.part, ec);
            kept = 0;
        }
        begin(entry, kept);
        return true;
    }

    // Returns the handle of a settled download for the next one; `entry` is gone afterwards.
    void release(Active& entry) {
        CURL* handle = entry.handle.get();
        const auto it = active.find(handle);
        idle_handles.push_back(std::move(it->second->handle));
        active.erase(it);
    }

    // Stops every running transfer: each settles with `error`, its cache file keeping its bytes.
    void stop_all(const std::exception_ptr& error) {
        while (!active.empty()) {
            Active& entry = *active.begin()->second;
            curl_multi_remove_handle(multi(), entry.handle.get());
            static_cast<void>(entry.transfer->file.close());
            settle(entry.index, {}, error);
            release(entry);
        }
    }

    // Lets the transfers held back by the rate limit receive again while its debt is repaid,
    // longest held first, so that none is starved by the others; ends them all when the run is
    // cancelled, since a held transfer receives nothing that would show it the cancel. Returns
    // how long the queue's thread may wait for the client before it must look again.
    std::chrono::milliseconds resume_held() {
        constexpr std::chrono::milliseconds longest_wait{100};
        if (!downloader.budget_) {
            return longest_wait;
        }
        const TokenBucket& budget = *downloader.budget_;
        std::vector<std::pair<std::uint64_t, CURL*>> held;
        for (const auto& [handle, entry] : active) {
            if (entry->transfer->held_turn != 0) {
                held.emplace_back(entry->transfer->held_turn, handle);
            }
        }
        std::sort(held.begin(), held.end());
        const bool cancelled = cancel.load();
        for (const auto& [turn, handle] : held) {
            const auto debt = budget.wait(TokenBucket::Clock::now());
            if (!cancelled && debt > TokenBucket::Clock::duration::zero()) {
                return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(debt),
                                  std::chrono::milliseconds(1), longest_wait);
            }
            const auto it = active.find(handle);
            if (it == active.end()) {
                continue;
            }
            Active& entry = *it->second;
            entry.transfer->held_turn = 0;
            if (cancelled) {
                entry.transfer->failure = LauncherError::message("cancelled");
                finish(entry, CURLE_ABORTED_BY_CALLBACK);
                continue;
            }
            // The piece held back is written now, inside this call (or held back again); a
            // failure there ends the transfer with the reason its callback recorded.
            if (const CURLcode resumed = curl_easy_pause(handle, CURLPAUSE_CONT);
                resumed != CURLE_OK) {
                finish(entry, resumed);
            }
        }
        return held.empty() ? longest_wait : std::chrono::milliseconds(1);
    }

    // Settles every download not yet started with `error`; none starts any more.
    void abandon_waiting(const std::exception_ptr& error) {
        for (; next < jobs.size(); ++next) {
            settle(next, {}, error);
        }
    }

    // Starts the replaced downloads whose cache file no transfer is writing. The caller waits
    // for each, so none waits for its turn among the others.
    // Starts download `index`; when its request cannot be made (the cache file could not be
    // looked at, or the client refused it) the download fails with that. The failure is settled
    // outside the handler, with the last reference this thread holds (see `settle`).
    void start_or_settle(std::size_t index) {
        std::exception_ptr error;
        try {
            start(index);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            settle(index, {}, std::move(error));
        }
    }

    void start_replaced() {
        for (auto it = restarts.begin(); it != restarts.end();) {
            const std::size_t index = *it;
            if (cancel.load() || failed_any) {
                settle(index, {},
                       cancel.load() ? std::make_exception_ptr(LauncherError::message("cancelled"))
                                     : first_failure);
            } else if (part_busy(parts[index])) {
                ++it;
                continue;
            } else {
                start_or_settle(index);
            }
            it = restarts.erase(it);
        }
    }

    void run() {
        for (;;) {
            std::size_t current = 0;
            std::vector<std::pair<std::size_t, DownloadJob>> replaced;
            {
                const std::lock_guard lock(mutex);
                if (stop) {
                    break;
                }
                current = taken;
                replaced.swap(replacements);
            }
            for (auto& [index, job] : replaced) {
                jobs[index] = std::move(job);
                parts[index] = downloader.dir() / cache_file_name(jobs[index].sha256);
                restarts.push_back(index);
            }
            start_replaced();
            // A running transfer sees the cancel within a second; none starts after it. After a
            // failure none starts either, and each download not started yet reports that failure
            // to a caller that asks for it.
            if (cancel.load()) {
                abandon_waiting(std::make_exception_ptr(LauncherError::message("cancelled")));
            } else if (failed_any) {
                abandon_waiting(first_failure);
            }
            while (!failed_any && next < jobs.size() && may_start(next, current)) {
                start_or_settle(next++);
            }
            if (active.empty()) {
                // Nothing runs: wait for the caller to take the next download, or to stop.
                std::unique_lock lock(mutex);
                changed.wait(lock,
                             [&] { return stop || taken != current || !replacements.empty(); });
                continue;
            }
            int running = 0;
            const CURLMcode performed = curl_multi_perform(multi(), &running);
            if (performed != CURLM_OK) {
                const auto error =
                    std::make_exception_ptr(LauncherError::network(curl_multi_strerror(performed)));
                stop_all(error);
                abandon_waiting(error);
                continue;
            }
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi(), &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                const auto it = active.find(message->easy_handle);
                if (it != active.end()) {
                    finish(*it->second, message->data.result);
                }
            }
            const auto wait = resume_held();
            if (!active.empty()) {
                curl_multi_poll(multi(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
            }
        }
        stop_all(std::make_exception_ptr(LauncherError::message("cancelled")));
    }
};

DownloadQueue::DownloadQueue(Downloader& downloader, std::vector<DownloadJob> jobs,
                             const std::atomic<bool>& cancel, std::size_t ahead)
    : state_(std::make_unique<State>(downloader, std::move(jobs), cancel, ahead)) {
    state_->worker = std::thread([state = state_.get()] { state->run(); });
}

DownloadQueue::~DownloadQueue() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->changed.notify_all();
    curl_multi_wakeup(state_->multi());
    state_->worker.join();
}

std::filesystem::path DownloadQueue::take(std::size_t index, const DownloadProgress& progress,
                                          const DownloadNote& note) {
    State& state = *state_;
    {
        const std::lock_guard lock(state.mutex);
        state.taken = index;
    }
    state.changed.notify_all();
    curl_multi_wakeup(state.multi());

    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    std::vector<std::string> notes;
    for (;;) {
        std::unique_lock lock(state.mutex);
        State::Slot& slot = state.slots.at(index);
        // A report left without a wake (the last one before the transfer stalls) is shown
        // after a few intervals at the latest.
        state.changed.wait_for(lock, 5 * progress_wake_interval, [&] {
            return !slot.reports.empty() || !slot.notes.empty() ||
                   slot.stage == State::Slot::Stage::done ||
                   slot.stage == State::Slot::Stage::failed;
        });
        if (!slot.reports.empty() || !slot.notes.empty()) {
            reports.swap(slot.reports);
            notes.swap(slot.notes);
            slot.wake_pending = false;
            lock.unlock();
            for (const auto& line : notes) {
                if (note) {
                    note(line);
                }
            }
            notes.clear();
            for (const auto& [written, expected] : reports) {
                progress(written, expected);
            }
            reports.clear();
            continue;
        }
        if (slot.stage == State::Slot::Stage::failed) {
            std::rethrow_exception(slot.error);
        }
        if (slot.stage != State::Slot::Stage::done) {
            continue; // waited a while with nothing new
        }
        return slot.result;
    }
}

void DownloadQueue::replace(std::size_t index, DownloadJob job) {
    State& state = *state_;
    {
        const std::lock_guard lock(state.mutex);
        // The caller took this download, so it has settled and no transfer writes for it: its
        // slot starts afresh and the queue's thread takes the new job from here.
        state.slots.at(index) = State::Slot();
        state.replacements.emplace_back(index, std::move(job));
    }
    state.changed.notify_all();
    curl_multi_wakeup(state.multi());
}

} // namespace brimvale
