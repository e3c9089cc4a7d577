#include "core/model/byte_size.hpp"

#include <cstdio>
#include <iterator>

namespace brimvale {

std::string format_bytes(std::uint64_t bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + " B";
    }
    static constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // 999.5 kB would round to "1000 kB": it is shown as "1.0 MB" instead. The largest count,
    // about 18.4 EB, stays within the units.
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    // 99.95 would show as "100.0": from there on the value is whole.
    std::snprintf(text, sizeof text, value >= 99.95 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

} // namespace brimvale
