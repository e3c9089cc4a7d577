#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "support/temp_dir.hpp"

namespace brimvale::fuzz {

/// The fuzzer's input as text.
inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// Ends the run as a finding when a property of the code under test does not hold; libFuzzer
/// keeps the input that caused it.
inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property broken: %s\n", property);
        std::abort();
    }
}

/// Writes `bytes` to a new file at `path`, removing what was there first. Rewriting a file in
/// place would be slow: ext4 flushes a file that was truncated and written again when it closes.
inline void write_fresh(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::remove(path);
    test::write_file(path, bytes);
}

} // namespace brimvale::fuzz
