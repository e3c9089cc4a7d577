// The download limit against the web server the releases are served by: nginx on the loopback
// interface, through scripts/serve. The limit holds for every transfer of a run together.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/digest.hpp"
#include "core/transfer/download.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace brimvale {
namespace {

const std::filesystem::path serve_script =
    std::filesystem::path(BRIMVALE_SOURCE_DIR) / "scripts" / "serve";
const std::filesystem::path nginx = "/usr/sbin/nginx";

// A loopback port nothing listens on now (another program may still take it before nginx does).
int free_port() {
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket_fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(socket_fd);
    return port;
}

// nginx serving `root` for the life of the object (and by itself for two minutes at most).
class Nginx {
public:
    Nginx(const std::filesystem::path& root, const std::filesystem::path& prefix)
        : prefix_(prefix) {
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const int port = free_port();
            std::filesystem::remove_all(prefix_);
            const auto run =
                test::run_program({serve_script.string(), "--lifetime", "120", "--prefix",
                                   prefix_.string(), root.string(), std::to_string(port)});
            if (run.status == 0) {
                port_ = port;
            } else {
                failures_ += run.err;
            }
        }
    }
    ~Nginx() {
        if (port_ != 0) {
            test::run_program({serve_script.string(), "--stop", prefix_.string()});
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    int port() const { return port_; }
    const std::string& failures() const { return failures_; }

private:
    std::filesystem::path prefix_;
    int port_ = 0;
    std::string failures_;
};

std::string bytes_of(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

TEST(DownloadLimit, HoldsForParallelTransfersTogether) {
    if (!std::filesystem::exists(nginx)) {
        GTEST_SKIP() << "nginx is not installed";
    }
    test::TempDir temp;
    // Three files at once under 2,000 kB/s: 21 MB, about ten and a half seconds.
    constexpr std::uint64_t rate = 2'000'000;
    constexpr std::size_t size = 7'000'000;
    std::vector<std::string> digests;
    for (unsigned i = 0; i < 3; ++i) {
        const std::string bytes = bytes_of(size, i + 1);
        digests.push_back(sha256_hex(bytes));
        test::write_file(temp / "root" / "files" / digests.back(), bytes);
    }
    const Nginx server(temp / "root", temp / "nginx");
    ASSERT_NE(server.port(), 0) << server.failures();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/files/";
    std::vector<DownloadJob> jobs;
    for (const auto& digest : digests) {
        jobs.push_back({base + digest, digest, size});
    }

    HttpLimits limits = Downloader::default_limits;
    limits.max_rate = rate;
    Downloader downloader(temp / "cache", limits);
    const std::atomic<bool> cancel{false};
    const auto start = std::chrono::steady_clock::now();
    DownloadQueue queue(downloader, jobs, cancel);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(queue.take(i, [](std::uint64_t, std::uint64_t) {}),
                  temp / "cache" / (digests[i] + ".part"));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    // The limit's tolerance: 15 % either way over the whole run.
    const double measured = static_cast<double>(jobs.size() * size) / elapsed.count();
    RecordProperty("bytes_per_second", std::to_string(static_cast<std::uint64_t>(measured)));
    EXPECT_GT(measured, 0.85 * rate) << elapsed.count() << " s";
    EXPECT_LT(measured, 1.15 * rate) << elapsed.count() << " s";
}

} // namespace
} // namespace brimvale
