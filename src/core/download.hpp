#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brimvale {

/// SHA-256 of the whole file as 64 lowercase hexadecimal characters, read through one 1 MiB
/// buffer. Throws Io naming the path.
std::string hash_file(const std::filesystem::path& path);

} // namespace brimvale
