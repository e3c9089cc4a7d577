// hash_file throughput against `openssl dgst -sha256` on the same file, both reading from the
// page cache. Usage: bench_hash [MIB] (default 1024).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/transfer/download.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The digest openssl prints after "= ", or an empty text when it fails.
std::string openssl_digest(const fs::path& file) {
    const std::string command = "openssl dgst -sha256 '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {};
    }
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    if (::pclose(pipe) != 0) {
        return {};
    }
    const auto at = output.rfind("= ");
    return at == std::string::npos ? std::string() : output.substr(at + 2, 64);
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
    if (mib <= 0) {
        std::fprintf(stderr, "usage: bench_hash [MIB]\n");
        return 2;
    }
    std::string pattern = (fs::temp_directory_path() / "brimvale-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path file = fs::path(pattern) / "blob.bin";
    {
        // Incompressible content from a xorshift generator, written 1 MiB at a time.
        std::vector<std::uint64_t> chunk(1024 * 1024 / sizeof(std::uint64_t));
        std::uint64_t x = 0x9E3779B97F4A7C15u;
        std::ofstream out(file, std::ios::binary);
        for (long i = 0; i < mib; ++i) {
            for (auto& word : chunk) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                word = x;
            }
            out.write(reinterpret_cast<const char*>(chunk.data()),
                      static_cast<std::streamsize>(chunk.size() * sizeof(std::uint64_t)));
        }
    }

    // Alternate the two so both see the same cache state; keep the best of three each.
    double ours = 1e300;
    double peer = 1e300;
    std::string our_digest;
    std::string peer_digest;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        our_digest = brimvale::hash_file(file);
        ours = std::min(ours, seconds_since(start));
        start = Clock::now();
        peer_digest = openssl_digest(file);
        peer = std::min(peer, seconds_since(start));
    }
    std::error_code ec;
    fs::remove_all(pattern, ec); // Best effort: a leftover lies in the temporary directory.
    if (our_digest != peer_digest) {
        std::fprintf(stderr, "digests differ: %s vs %s\n", our_digest.c_str(), peer_digest.c_str());
        return 1;
    }
    const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
    std::printf("file                        %ld MiB\n", mib);
    std::printf("hash_file                   %8.1f MB/s\n", mb / ours);
    std::printf("openssl dgst -sha256 (peer) %8.1f MB/s\n", mb / peer);
    std::printf("ratio hash_file / openssl   %8.2f\n", peer / ours);
    return 0;
}
