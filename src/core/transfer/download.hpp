#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/files.hpp"
#include "core/transfer/http.hpp"
#include "core/transfer/token_bucket.hpp"

typedef void CURLM;

namespace brimvale {

/// SHA-256 of the whole file as 64 lowercase hexadecimal characters, read through one 1 MiB
/// buffer. Throws Io naming the path.
std::string hash_file(const std::filesystem::path& path);

/// The same for a file already open for reading; errors name `shown_as`.
std::string hash_file(platform::File& file, const std::filesystem::path& shown_as);

/// Removes the ".part" cache files in `dir` that nothing has written to for longer than
/// `max_age`. Best effort: never fails.
void remove_stale_cache_files(const std::filesystem::path& dir,
                              std::chrono::system_clock::duration max_age);

/// Called after every piece written: bytes of the file on disk, and the larger of the expected
/// size and the bytes on disk.
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

/// Called with one line for the log: an address that failed and the one tried next.
using DownloadNote = std::function<void(const std::string&)>;

/// One download: where from, and the size and digest its bytes must have.
struct DownloadJob {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    /// Other addresses of the same bytes, tried in order when the one before fails with an
    /// answer a copy elsewhere may not share: a transport error, an HTTP status of 500 or more
    /// or 404, or the wrong digest. Their bytes go into the same cache file, so a transfer cut
    /// off at one address resumes at the next.
    std::vector<std::string> fallback_urls{};
    /// Whether the caller has another way to the bytes it needs this download for (a patch's
    /// whole file): its failure then does not stop the downloads after it.
    bool replaceable = false;
    /// Not made unless the caller replaces it: the caller means to get the bytes another way (a
    /// copy already on this machine) and downloads them only when that fails. Taken, it gives an
    /// empty path at once.
    bool deferred = false;
};

class DownloadQueue;

/// Downloads files of known size and digest into a cache directory, resuming partial files and
/// verifying every result. Owns the transfer client, whose connections stay open from one
/// download to the next (HTTP/2 streams on one connection where the server offers it, else
/// several kept-alive connections). Not safe to use from several threads at once, and serves one
/// `DownloadQueue` at a time. A `max_rate` in its limits holds for all its downloads together,
/// however many run at once: a transfer that would receive beyond it waits.
class Downloader {
public:
    /// 15 s to connect; at least 1 KiB/s on average over every 60 s (which also ends a stalled
    /// transfer); at most 1 MiB more than the expected size.
    static constexpr HttpLimits default_limits{
        std::chrono::seconds(15), std::chrono::seconds(0), std::chrono::seconds(0), 0, 1024,
        std::chrono::seconds(60), std::uint64_t{1} << 20};

    /// Builds the transfer client (Network on failure), then creates `dir` with its missing
    /// parents (Io naming it on failure).
    explicit Downloader(std::filesystem::path dir, HttpLimits limits = default_limits);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    const std::filesystem::path& dir() const noexcept { return dir_; }

    /// Downloads `url` into "{sha256}.part" in the cache directory, resuming an earlier partial
    /// file with a Range request, and returns that path once its SHA-256 equals `sha256`.
    /// A raised `cancel` stops the transfer within a second with Message "cancelled", whether
    /// bytes arrive or not.
    /// A resumed download whose result does not match is fetched once more from its start
    /// before the mismatch is reported. The digest is computed from the bytes as they are
    /// written (and from the kept bytes of a resumed file); a finished file is not read again.
    std::filesystem::path fetch(const std::string& url, const std::string& sha256,
                                std::uint64_t size, const DownloadProgress& progress,
                                const std::atomic<bool>& cancel);

private:
    friend class DownloadQueue;

    struct ClientFree {
        void operator()(CURLM* handle) const;
    };

    std::filesystem::path dir_;
    std::unique_ptr<CURLM, ClientFree> client_;
    HttpLimits limits_;
    // Shared by every transfer while `max_rate` is set.
    std::optional<TokenBucket> budget_;
};

/// The downloads of a run, fetched ahead of their use: while the caller works on download i, up
/// to `ahead` of the following ones are transferred at once, each into its cache file by the
/// rules of `Downloader::fetch`. Downloads start in order, never more than `ahead` past the one
/// being taken, and two downloads of one cache file never overlap. Once a download fails (after
/// every address it has) no other one starts, unless it is `replaceable`: taking one that has
/// not started throws that failure. A raised `cancel`
/// stops every transfer within a second, also one whose server sends nothing. Destroying the
/// queue stops whatever still runs; cache files keep their bytes for the next run. Memory grows
/// with `ahead`, never with the file sizes.
class DownloadQueue {
public:
    static constexpr std::size_t default_ahead = 8;

    DownloadQueue(Downloader& downloader, std::vector<DownloadJob> jobs,
                  const std::atomic<bool>& cancel, std::size_t ahead = default_ahead);
    ~DownloadQueue();
    DownloadQueue(const DownloadQueue&) = delete;
    DownloadQueue& operator=(const DownloadQueue&) = delete;

    /// Waits for download `index` (taken in increasing order), calling `progress` on the calling
    /// thread as its bytes arrive (once, for a file already complete), and returns its verified
    /// cache file, or throws its error. Taking download i tells the queue that the cache files of
    /// the downloads before it have been used.
    /// Each address of the download that failed while another was left to try is told to
    /// `note`, on the calling thread; the error thrown is that of the last address.
    std::filesystem::path take(std::size_t index, const DownloadProgress& progress,
                               const DownloadNote& note = {});

    /// Replaces download `index`, which the caller has taken (or failed to take), by `job`,
    /// started at once: the way to the same file when the first one did not lead there. It is
    /// then taken with `take(index, ...)` as before.
    void replace(std::size_t index, DownloadJob job);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace brimvale
