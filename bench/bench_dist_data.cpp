// Writes the two releases of the publishing benchmark (bench/dist.sh):
//   OUT/v1  FILES files of game-like data, TOTAL_MIB MiB together: words of a small vocabulary
//           with bursts of noise, from a seeded generator, so the data compresses like assets
//           and code do rather than like pure noise;
//   OUT/v2  the same release with every tenth file changed slightly (a few bytes rewritten in
//           places, a block inserted, a block removed); the other files are hard links to their
//           v1 versions.
// Prints the names of the changed files, one per line.
//
//   bench_dist_data OUT TOTAL_MIB [FILES]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

std::string game_data(std::mt19937_64& random, std::size_t size) {
    static constexpr std::string_view words[] = {
        "castle ", "river ",   "brimvale ", "0x3f ", "\n",    "sword ", "tile_", "{\"hp\":",
        "},",      "lantern ", "42 ",       "moor ", "mesh/", ".dds\"", "\t",    "quest_"};
    std::string out;
    out.reserve(size + 64);
    while (out.size() < size) {
        const std::uint64_t pick = random();
        if (pick % 6 == 0) {
            for (int i = 0; i < 3; ++i) {
                const std::uint64_t noise = random();
                out.append(reinterpret_cast<const char*>(&noise), sizeof noise);
            }
        } else {
            out += words[(pick >> 8) % std::size(words)];
        }
    }
    out.resize(size);
    return out;
}

// A few bytes rewritten at scattered places, 4 KiB inserted a third of the way in, 2 KiB
// removed two thirds of the way in: what a rebuild of an asset or a binary typically does.
std::string change_slightly(std::mt19937_64& random, std::string bytes) {
    for (int i = 0; i < 8; ++i) {
        const std::size_t at = random() % (bytes.size() - 16);
        for (std::size_t j = 0; j < 16; ++j) {
            bytes[at + j] = static_cast<char>(random() & 0xff);
        }
    }
    bytes.insert(bytes.size() / 3, game_data(random, 4096));
    bytes.erase(bytes.size() / 3 * 2, 2048);
    return bytes;
}

void write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "bench_dist_data: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fputs("usage: bench_dist_data OUT TOTAL_MIB [FILES]\n", stderr);
        return 2;
    }
    const fs::path out = argv[1];
    const std::uint64_t total = std::strtoull(argv[2], nullptr, 10) << 20;
    const std::uint64_t files = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 200;
    if (total == 0 || files == 0 || total / files < 64 * 1024) {
        std::fputs("bench_dist_data: need at least 64 KiB per file\n", stderr);
        return 2;
    }
    fs::create_directories(out / "v1" / "data");
    fs::create_directories(out / "v2" / "data");
    std::mt19937_64 random(20261215);
    for (std::uint64_t i = 0; i < files; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "data/pack%03llu.bin", static_cast<unsigned long long>(i));
        // Sizes vary between half and one and a half times the mean.
        const std::uint64_t mean = total / files;
        const std::uint64_t size = mean / 2 + random() % (mean + 1);
        const std::string bytes = game_data(random, size);
        write(out / "v1" / name, bytes);
        if (i % 10 == 5) {
            write(out / "v2" / name, change_slightly(random, bytes));
            std::printf("%s\n", name);
        } else {
            fs::create_hard_link(out / "v1" / name, out / "v2" / name);
        }
    }
    return 0;
}
