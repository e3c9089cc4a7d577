// The quick check of plan_update over many tracked, current files, against a plain loop that
// stats the same files. Usage: bench_plan [FILE_COUNT] (default 20000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <vector>

#include "core/platform/files.hpp"
#include "core/update/plan.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time and the process's CPU time of one call, in milliseconds.
struct Timing {
    // Both start at 1e300, so the first keep_best call replaces them.
    double wall = 1e300;
    double cpu = 1e300;
};

// This sums the CPU time of every thread in the process, not just the calling one.
double cpu_milliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Each field keeps its own minimum, so the reported wall and CPU figures may come from different
// rounds.
template <typename Run> void keep_best(Timing& best, Run run) {
    const auto wall_start = Clock::now();
    const double cpu_start = cpu_milliseconds();
    run();
    best.cpu = std::min(best.cpu, cpu_milliseconds() - cpu_start);
    best.wall = std::min(
        best.wall, std::chrono::duration<double, std::milli>(Clock::now() - wall_start).count());
}

} // namespace

int main(int argc, char** argv) {
    // Text that does not parse reads as 0 and takes the usage error below.
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: bench_plan [FILE_COUNT]\n");
        return 2;
    }
    std::string pattern = (fs::temp_directory_path() / "brimvale-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so from here on `pattern` holds the created
    // directory's name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = fs::path(pattern) / "game";

    brimvale::Manifest manifest;
    manifest.version = "1";
    brimvale::InstallState state;
    state.version = "1";
    std::vector<std::string> full_paths;
    const std::string digest(64, 'a');
    for (long i = 0; i < count; ++i) {
        char name[64];
        // i = 1234 gives "data/d034/file001234.dat". The first 100 files, i = 0 to 99, hit each
        // directory d000 to d099 once. That is why directories are created only for them, which
        // also creates `root`.
        std::snprintf(name, sizeof name, "data/d%03ld/file%06ld.dat", i % 100, i);
        const fs::path target = root / name;
        if (i < 100) {
            fs::create_directories(target.parent_path());
        }
        std::ofstream(target, std::ios::binary) << "content of " << name;
        // Metadata is read back after writing, so the size and mtime in the manifest and install
        // state match the file on disk.
        const auto metadata = brimvale::platform::file_metadata(target);
        manifest.files.push_back({name, metadata->size, digest, "https://cdn.example/f", false});
        state.files[name] = {digest, metadata->size, metadata->mtime};
        full_paths.push_back(target.string());
    }

    // Alternate the two, so a busy machine slows both alike; keep the best of seven each.
    bool current = true;
    long found = 0;
    Timing plan;
    Timing stat_loop;
    for (int round = 0; round < 7; ++round) {
        keep_best(plan, [&] {
            // Results are ANDed across rounds. Once one call returns false, && skips plan_update
            // in later rounds.
            current = current && brimvale::plan_update(manifest, root, state, false).up_to_date;
        });
        keep_best(stat_loop, [&] {
            // found is reset each round, so it ends as the last round's count of successful stats.
            found = 0;
            for (const auto& path : full_paths) {
                struct stat info {};
                found += ::stat(path.c_str(), &info) == 0 ? 1 : 0;
            }
        });
    }

    std::error_code ec;
    fs::remove_all(pattern, ec); // Best effort: a leftover lies in the temporary directory.
    // The check runs after removal, so the temporary tree is removed on failure too.
    if (!current || found != count) {
        std::fprintf(stderr, "unexpected result: up_to_date %d, stat found %ld\n", current, found);
        return 1;
    }
    // This turns milliseconds over the whole set into microseconds per file, so 40 ms over 20000
    // files gives 2 us.
    const auto per_file = [count](double ms) { return ms * 1000 / static_cast<double>(count); };
    std::printf("files                       %ld\n", count);
    std::printf("                             wall ms   cpu ms  cpu us/file\n");
    std::printf("plan_update (quick check)   %8.2f %8.2f %8.2f\n", plan.wall, plan.cpu,
                per_file(plan.cpu));
    std::printf("plain stat loop (peer)      %8.2f %8.2f %8.2f\n", stat_loop.wall, stat_loop.cpu,
                per_file(stat_loop.cpu));
    // A ratio above 1 means plan_update took longer than the plain stat loop.
    std::printf("ratio plan / stat           %8.2f %8.2f\n", plan.wall / stat_loop.wall,
                plan.cpu / stat_loop.cpu);
    return 0;
}
