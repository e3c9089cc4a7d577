// Fetches every file of a list through one Downloader, as an update run does, and prints the
// time taken. Driven by download.sh, which times curl on the same files in the same run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/error.hpp"
#include "core/transfer/download.hpp"

namespace {

// One line of the list: where to fetch a file, its expected digest and its size in bytes.
struct Entry {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bench_download CACHE_DIR LIST\n"
                     "LIST holds one file a line: URL SHA256 SIZE\n";
        return 2;
    }
    std::vector<Entry> entries;
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line);) {
        Entry entry;
        // A line missing any of the three fields, or whose size is not a number, is skipped
        // without a message; anything after the size is ignored.
        if (std::istringstream(line) >> entry.url >> entry.sha256 >> entry.size) {
            entries.push_back(entry);
        }
    }
    if (entries.empty()) {
        std::cerr << "bench_download: no files listed in " << argv[2] << "\n";
        return 2;
    }

    std::uint64_t bytes = 0;
    std::uint64_t pieces = 0;
    const std::atomic<bool> cancel{false};
    // The clock starts before the Downloader is built, so its setup counts toward the time.
    const auto start = std::chrono::steady_clock::now();
    try {
        brimvale::Downloader downloader(argv[1]);
        for (const Entry& entry : entries) {
            downloader.fetch(
                entry.url, entry.sha256, entry.size,
                [&pieces](std::uint64_t, std::uint64_t) { ++pieces; }, cancel);
            // The listed sizes are summed, not the bytes actually received.
            bytes += entry.size;
        }
    } catch (const brimvale::LauncherError& error) {
        std::cerr << "bench_download: " << error.display() << "\n";
        return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cout << entries.size() << " files, " << bytes << " bytes, " << pieces << " pieces in "
              << took.count() << " s\n";
    return 0;
}
