/*
 * Gives each test a private scratch directory, created on construction and removed with all its
 * contents on destruction, plus helpers that write and read whole files as raw bytes. Paths built
 * with operator/ only name places inside the directory; write_file creates any missing parent
 * folders first.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace brimvale::test {

/// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // No mkdtemp here: a random name, created exclusively.
        std::random_device random;
        // Up to 100 random names are tried; create_directory returns false when the name already
        // exists, so a clash simply moves on to the next draw.
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() /
                             ("brimvale-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
            }
        }
        if (path_.empty()) {
            std::abort();
        }
#else
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brimvale-test-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX inside the buffer itself, which is why the pattern
        // is a mutable string that is read back into path_.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path_ = pattern;
#endif
    }
    // Copying is deleted so that no two objects ever remove the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // Every step takes this error_code, so cleanup failures are swallowed instead of throwing
        // out of a destructor.
        std::error_code ec;
        // Restore write access first, in case a test took it away.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }

    const std::filesystem::path& path() const {
        return path_;
    }
    std::filesystem::path operator/(const std::filesystem::path& rest) const {
        return path_ / rest;
    }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

} // namespace brimvale::test
