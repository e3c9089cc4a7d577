/*
 * Tests of EventQueue, the throttle between threads that post page events and the main loop that
 * delivers them. push reports whether a new delivery must be scheduled and after what delay, take
 * drains everything waiting, and delivery_script turns one batch into a single call into the page.
 * The timing test drives an explicit clock, the threaded test uses the real one, and the last test
 * checks the exact script text.
 */
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/event_queue.hpp"

namespace brimvale::shell {
namespace {

using namespace std::chrono_literals;
using Clock = EventQueue::Clock;

TEST(EventQueue, DeliversAtMostOncePerInterval) {
    EventQueue queue(16ms);
    const Clock::time_point t0{};
    // The first event after a quiet time goes out at once; the next ones wait for the interval.
    EXPECT_EQ(queue.push("e", "1", t0), Clock::duration::zero());
    EXPECT_EQ(queue.push("e", "2", t0 + 1ms), std::nullopt);
    EXPECT_EQ(queue.take(t0 + 2ms).size(), 2u);
    // The interval counts from the last take at 2ms, not from the first push, so the next delivery
    // may come at 18ms, which is 13ms from now.
    EXPECT_EQ(queue.push("e", "3", t0 + 5ms), 13ms);
    EXPECT_EQ(queue.push("e", "4", t0 + 6ms), std::nullopt);
    EXPECT_EQ(queue.take(t0 + 18ms).size(), 2u);
    // 22ms have passed since the take at 18ms, more than the 16ms interval, so this event can go
    // out at once again.
    EXPECT_EQ(queue.push("e", "5", t0 + 40ms), Clock::duration::zero());
    EXPECT_EQ(queue.take(t0 + 40ms).size(), 1u);
    EXPECT_TRUE(queue.take(t0 + 60ms).empty());
}

TEST(EventQueue, DeliversEveryEventFromManyThreadsInOrderInBatches) {
    EventQueue queue(1ms);
    constexpr int producers = 4;
    constexpr int per_producer = 5000;

    std::mutex mutex;
    std::condition_variable wake;
    int deliveries_due = 0;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                const std::string payload = nlohmann::json{{"p", p}, {"i", i}}.dump();
                // A returned delay, even zero, means the queue wants one new delivery. No value
                // means a delivery is already scheduled and will carry this event too.
                if (queue.push("brimvale://progress", payload)) {
                    std::lock_guard lock(mutex);
                    ++deliveries_due;
                    wake.notify_one();
                }
            }
            ++finished;
            wake.notify_one();
        });
    }

    // The main loop's part: one delivery for each time the queue asked for one.
    std::map<int, int> next;
    int delivered = 0;
    int batches = 0;
    std::size_t largest = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            // The timeout lets the loop notice that every producer has finished even when no
            // notification arrives.
            wake.wait_for(lock, 5ms, [&] { return deliveries_due > 0; });
            if (deliveries_due == 0) {
                // Each producer counts its last requested delivery before it marks itself
                // finished, so leaving here leaves no delivery that was asked for.
                if (finished == producers) {
                    break;
                }
                continue;
            }
            --deliveries_due;
        }
        // The pause lets events pile up, so takes return several at once, which the last two
        // checks rely on.
        std::this_thread::sleep_for(1ms); // the main loop is busy drawing meanwhile
        const auto batch = queue.take();
        ASSERT_FALSE(batch.empty()); // a delivery was asked for only with events waiting
        ++batches;
        largest = std::max(largest, batch.size());
        for (const auto& event : batch) {
            const auto payload = nlohmann::json::parse(event.payload_json);
            const int p = payload["p"];
            // Events from one producer must arrive in the order it pushed them, wherever the
            // batches are cut.
            ASSERT_EQ(payload["i"], next[p]) << "producer " << p;
            ++next[p];
            ++delivered;
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(delivered, producers * per_producer);
    EXPECT_TRUE(queue.take().empty());
    EXPECT_GT(largest, 1u);
    EXPECT_LT(batches, delivered);
}

TEST(EventQueue, HandsABatchToThePageAsOneScript) {
    const std::vector<EventQueue::Event> batch = {
        {"brimvale://progress", R"({"percent":100.0})"},
        {"brimvale://log", "\"line\xff\""},
    };
    EXPECT_EQ(EventQueue::delivery_script(batch),
              "window.__brimvaleDeliver([[\"brimvale://progress\",\"{\\\"percent\\\":100.0}\"],"
              "[\"brimvale://log\",\"\\\"line\xEF\xBF\xBD\\\"\"]]);");
    EXPECT_EQ(EventQueue::delivery_script({}), "window.__brimvaleDeliver([]);");
}

} // namespace
} // namespace brimvale::shell
