// brimvale-diff: makes a patch of the Brimvale format, `brimvale-diff [-j N] [-l LEVEL] OLD NEW
// PATCH`, for studios that make patches outside brimvale-dist and for the benchmarks. hpatchz
// applies the result.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diff.hpp"

namespace {

struct Mapped {
    const char* data = nullptr;
    std::size_t size = 0;
};

Mapped map_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = fd < 0 ? errno : (S_ISREG(info.st_mode) ? errno : EINVAL);
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot read " + path + ": " +
                                 std::generic_category().message(error));
    }
    Mapped mapped;
    mapped.size = static_cast<std::size_t>(info.st_size);
    if (mapped.size > 0) {
        void* data = ::mmap(nullptr, mapped.size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("cannot read " + path + ": " +
                                     std::generic_category().message(error));
        }
        mapped.data = static_cast<const char*>(data);
    }
    ::close(fd);
    return mapped;
}

} // namespace

int main(int argc, char** argv) {
    brimvale::patch::DiffOptions options;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "-j" || arg == "-l" || arg == "--block-hash-threshold") && i + 1 < argc) {
            const unsigned long long value = std::strtoull(argv[++i], nullptr, 10);
            if (arg == "-j") {
                options.workers = static_cast<unsigned>(value);
            } else if (arg == "-l") {
                options.level = static_cast<int>(value);
            } else {
                options.block_hash_threshold = value;
            }
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.size() != 3) {
        std::fputs("usage: brimvale-diff [-j WORKERS] [-l LEVEL] [--block-hash-threshold BYTES] "
                   "OLD NEW PATCH\n",
                   stderr);
        return 2;
    }
    const std::string temp = paths[2] + ".tmp";
    try {
        const Mapped old_file = map_file(paths[0]);
        const Mapped new_file = map_file(paths[1]);
        std::FILE* out = std::fopen(temp.c_str(), "wb");
        if (out == nullptr) {
            throw std::runtime_error("cannot write " + temp);
        }
        bool written = true;
        brimvale::patch::make_patch({old_file.data, old_file.size}, {new_file.data, new_file.size},
                                    options, [&](std::string_view piece) {
                                        written = written &&
                                                  std::fwrite(piece.data(), 1, piece.size(), out) ==
                                                      piece.size();
                                    });
        if (std::fclose(out) != 0 || !written || std::rename(temp.c_str(), paths[2].c_str()) != 0) {
            throw std::runtime_error("cannot write " + paths[2]);
        }
    } catch (const std::exception& e) {
        std::remove(temp.c_str());
        std::fprintf(stderr, "brimvale-diff: %s\n", e.what());
        return 1;
    }
    return 0;
}
