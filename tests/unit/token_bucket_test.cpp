#include <gtest/gtest.h>

#include "core/transfer/token_bucket.hpp"

namespace brimvale {
namespace {

using Clock = TokenBucket::Clock;
using std::chrono::milliseconds;

TEST(TokenBucket, DebtHoldsBackUntilTheRateRepaysIt) {
    const Clock::time_point t0{};
    TokenBucket bucket(1000, 50, t0);
    EXPECT_EQ(bucket.wait(t0), Clock::duration::zero()) << "a run starts at once";

    // One piece of 500 bytes at 1,000 bytes per second: half a second of debt.
    bucket.take(500, t0);
    EXPECT_EQ(bucket.wait(t0), milliseconds(500));
    EXPECT_EQ(bucket.wait(t0 + milliseconds(200)), milliseconds(300));
    EXPECT_EQ(bucket.wait(t0 + milliseconds(500)), Clock::duration::zero());

    // Pieces taken while in debt (other transfers' pieces already on their way) add to it.
    bucket.take(100, t0 + milliseconds(100));
    bucket.take(100, t0 + milliseconds(100));
    EXPECT_EQ(bucket.wait(t0 + milliseconds(100)), milliseconds(600));
}

TEST(TokenBucket, AnIdleBucketHoldsAtMostItsBurst) {
    const Clock::time_point t0{};
    TokenBucket bucket(1000, 50, t0);
    // An hour idle saves up 50 bytes, not 3.6 MB.
    const auto later = t0 + std::chrono::hours(1);
    bucket.take(50, later);
    EXPECT_EQ(bucket.wait(later), Clock::duration::zero());
    bucket.take(100, later);
    EXPECT_EQ(bucket.wait(later), milliseconds(100));
}

TEST(TokenBucket, ManySmallPiecesAddUpToTheRate) {
    // 2,000,000 bytes per second, taken in pieces of 16 KiB whenever the bucket allows: over ten
    // seconds the total is the rate's, give or take one burst and one piece.
    const std::uint64_t rate = 2'000'000;
    const Clock::time_point t0{};
    TokenBucket bucket(rate, token_bucket_burst(rate), t0);
    std::uint64_t taken = 0;
    for (auto now = t0; now < t0 + std::chrono::seconds(10);
         now += std::chrono::microseconds(700)) {
        while (bucket.wait(now) == Clock::duration::zero()) {
            bucket.take(16384, now);
            taken += 16384;
        }
    }
    EXPECT_NEAR(static_cast<double>(taken), 10.0 * rate,
                static_cast<double>(token_bucket_burst(rate) + 16384));
}

TEST(TokenBucket, HoldsGiveTurnsInOrder) {
    const Clock::time_point t0{};
    TokenBucket bucket(1000, 50, t0);
    EXPECT_FALSE(bucket.held_since(t0));
    const std::uint64_t first = bucket.hold(t0);
    const std::uint64_t second = bucket.hold(t0 + milliseconds(10));
    EXPECT_NE(first, 0u);
    EXPECT_LT(first, second);
    EXPECT_TRUE(bucket.held_since(t0));
    EXPECT_TRUE(bucket.held_since(t0 + milliseconds(10)));
    EXPECT_FALSE(bucket.held_since(t0 + milliseconds(11)));
}

TEST(TokenBucket, SizesForARate) {
    const struct {
        std::uint64_t rate;
        std::uint64_t burst;
        long buffer;
    } cases[] = {
        {1000, 50, 1024},                 // 1 kB/s: pieces of 1 KiB, about a second each
        {2'000'000, 100'000, 256 * 1024}, // never more than the client's usual reads
        {400'000, 20'000, 100'000},
        {10, 1, 1024},
        {10'000'000'000, 500'000'000, 256 * 1024},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(token_bucket_burst(c.rate), c.burst) << c.rate;
        EXPECT_EQ(receive_buffer_for_rate(c.rate, 256 * 1024), c.buffer) << c.rate;
    }
}

} // namespace
} // namespace brimvale
