#include "core/model/byte_size.hpp"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace brimvale {

std::string format_bytes(std::uint64_t bytes) {
    if (bytes == 0) {
        return "0 B";
    }
    static constexpr const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    // Stepping up by whole powers avoids the rounding of a logarithm right at a power of 1024;
    // the unit changes only when the value reaches 1024, as on the page.
    std::size_t unit = 0;
    double scale = 1.0;
    while (unit + 1 < std::size(units) && static_cast<double>(bytes) >= scale * 1024.0) {
        scale *= 1024.0;
        ++unit;
    }
    const double value = static_cast<double>(bytes) / scale;
    char text[48];
    if (value >= 100.0 || unit == 0) {
        std::snprintf(text, sizeof text, "%.0f %s", std::round(value), units[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    }
    return text;
}

} // namespace brimvale
