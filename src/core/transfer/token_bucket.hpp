#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace brimvale {

/// A rate of bytes per second shared by the transfers of one run. Each piece received takes its
/// bytes from the bucket, which fills again at the rate and holds at most `burst` bytes. A piece
/// may take more than is left: the debt then holds every transfer back until the rate has repaid
/// it, so over any longer stretch the transfers together receive the rate, give or take one
/// burst and one piece.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    /// An empty bucket at `now`; `bytes_per_second` must not be 0.
    TokenBucket(std::uint64_t bytes_per_second, std::uint64_t burst, Clock::time_point now);

    /// Takes the `bytes` of a piece received at `now`.
    void take(std::uint64_t bytes, Clock::time_point now);

    /// How long from `now` until the debt is repaid: zero when a transfer may receive now.
    Clock::duration wait(Clock::time_point now) const;

    /// Notes that a transfer was held back at `now`. Returns its turn: later than every turn
    /// given before, and never 0, so the transfers held back go on in the order they stopped.
    std::uint64_t hold(Clock::time_point now) {
        last_held_ = now;
        return ++turns_;
    }
    /// Whether a transfer was held back at or after `since`.
    bool held_since(Clock::time_point since) const { return last_held_ && *last_held_ >= since; }

private:
    double level_at(Clock::time_point now) const;

    double rate_;
    double burst_;
    // Bytes in the bucket at `updated_`; below zero while in debt.
    double level_ = 0;
    Clock::time_point updated_;
    std::optional<Clock::time_point> last_held_;
    std::uint64_t turns_ = 0;
};

/// The bucket's size for a rate: a twentieth of a second of it. That covers the moments between
/// the debt being repaid and a transfer receiving again, while a run resuming after a pause goes
/// ahead by no more.
std::uint64_t token_bucket_burst(std::uint64_t bytes_per_second);

/// How much one transfer should read from the connection at once under the rate: a quarter of a
/// second of it between 1 KiB and `largest`. A smaller piece means a shorter wait when it puts
/// the bucket in debt.
long receive_buffer_for_rate(std::uint64_t bytes_per_second, long largest);

} // namespace brimvale
