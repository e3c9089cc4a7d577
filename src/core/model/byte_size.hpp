#pragma once

#include <cstdint>
#include <string>

namespace brimvale {

/// A byte count as a player reads it, in the page's units (1 KB = 1024 B): "512 B", "1.5 KB",
/// "64.5 KB", "150 MB". Whole bytes stay whole; from 1 KB the value has one decimal below 100 and
/// none from 100 up; the unit steps up when the value reaches 1024, and TB is the largest.
std::string format_bytes(std::uint64_t bytes);

} // namespace brimvale
