#pragma once

#include <cstdint>
#include <string>

namespace brimvale {

/// A byte count as a player reads it, in decimal units (1 kB = 1000 B): "512 B", "1.5 kB",
/// "66.0 kB", "150 MB", "4.0 PB". Whole bytes stay whole; from 1 kB the value has one decimal
/// below 100 and none from 100 up, and the unit steps up before the text would reach 1000.
std::string format_bytes(std::uint64_t bytes);

} // namespace brimvale
