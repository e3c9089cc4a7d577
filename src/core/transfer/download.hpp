#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/platform/platform.hpp"
#include "core/transfer/http.hpp"

namespace brimvale {

/// SHA-256 of the whole file as 64 lowercase hexadecimal characters, read through one 1 MiB
/// buffer. Throws Io naming the path.
std::string hash_file(const std::filesystem::path& path);

/// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string sha256_of(std::string_view bytes);

/// The same for a file already open for reading; errors name `shown_as`.
std::string hash_file(platform::File& file, const std::filesystem::path& shown_as);

/// Removes the ".part" cache files in `dir` that nothing has written to for longer than
/// `max_age`. Best effort: never fails.
void remove_stale_cache_files(const std::filesystem::path& dir,
                              std::chrono::system_clock::duration max_age);

/// Called after every piece written: bytes of the file on disk, and the larger of the expected
/// size and the bytes on disk.
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

/// Downloads files of known size and digest into a cache directory, resuming partial files and
/// verifying every result. Owns the transfer client: one curl handle whose connections stay open
/// from one fetch to the next. Not safe to use from several threads at once.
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
    /// A raised `cancel` stops the transfer at its next piece with Message "cancelled".
    /// A resumed download whose result does not match is fetched once more from its start
    /// before the mismatch is reported.
    std::filesystem::path fetch(const std::string& url, const std::string& sha256,
                                std::uint64_t size, const DownloadProgress& progress,
                                const std::atomic<bool>& cancel);

private:
    /// One request into `part`, resuming at `resume` when not 0; true when the body was appended
    /// to bytes already there.
    bool receive(const std::string& url, const std::filesystem::path& part, std::uint64_t size,
                 std::uint64_t resume, const DownloadProgress& progress,
                 const std::atomic<bool>& cancel);

    struct ClientFree {
        void operator()(CURL* handle) const;
    };

    std::filesystem::path dir_;
    std::unique_ptr<CURL, ClientFree> client_;
    HttpLimits limits_;
    std::array<char, 256> error_text_{};
};

} // namespace brimvale
