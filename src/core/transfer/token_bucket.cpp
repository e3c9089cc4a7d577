/*
 * Keeps a byte level that refills at the rate up to the burst, worked out lazily from the time of
 * the last take rather than by a timer; take may push the level below zero, and wait turns that
 * debt into a delay.
 */
#include "core/transfer/token_bucket.hpp"

#include <algorithm>

namespace brimvale {

TokenBucket::TokenBucket(std::uint64_t bytes_per_second, std::uint64_t burst, Clock::time_point now)
    : rate_(static_cast<double>(bytes_per_second)), burst_(static_cast<double>(burst)),
      updated_(now) {}

double TokenBucket::level_at(Clock::time_point now) const {
    // A time before the last update counts as no time passed, so a clock reading that arrives out
    // of order never drains the bucket.
    const std::chrono::duration<double> elapsed =
        now > updated_ ? now - updated_ : Clock::duration{};
    return std::min(burst_, level_ + elapsed.count() * rate_);
}

void TokenBucket::take(std::uint64_t bytes, Clock::time_point now) {
    level_ = level_at(now) - static_cast<double>(bytes);
    updated_ = std::max(updated_, now);
}

TokenBucket::Clock::duration TokenBucket::wait(Clock::time_point now) const {
    const double level = level_at(now);
    if (level >= 0) {
        return Clock::duration::zero();
    }
    // Rounded up, so that a transfer woken after the wait finds the debt repaid.
    const std::chrono::duration<double> seconds(-level / rate_);
    // Example: at 1000 bytes per second, a level of -200 gives a wait of 0.2 s.
    return std::chrono::ceil<Clock::duration>(seconds);
}

std::uint64_t token_bucket_burst(std::uint64_t bytes_per_second) {
    return std::max<std::uint64_t>(bytes_per_second / 20, 1);
}

long receive_buffer_for_rate(std::uint64_t bytes_per_second, long largest) {
    constexpr long smallest = 1024;
    const std::uint64_t quarter = bytes_per_second / 4;
    return static_cast<long>(
        std::clamp<std::uint64_t>(quarter, smallest, static_cast<std::uint64_t>(largest)));
}

} // namespace brimvale
