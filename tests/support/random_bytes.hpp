#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace brimvale::test {

/// `size` bytes that do not compress, the same for the same `seed`.
inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

} // namespace brimvale::test
