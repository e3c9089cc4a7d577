/*
 * Checks that WindowHost turns typed progress and log events, and raw posts, into page events and
 * hands all of them to the page through a single EventQueue delivery.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/window_host.hpp"

namespace brimvale::shell {
namespace {

TEST(WindowHost, TypedEventsReachThePageAsTheirJsonText) {
    std::vector<EventQueue::Clock::duration> scheduled;
    // The callback stands in for the main loop's timer and records each delay the host asks a
    // delivery for.
    WindowHost host([&](EventQueue::Clock::duration delay) { scheduled.push_back(delay); });
    // capped_percent(1, 8) gives 12.5, the percent the expected JSON shows.
    host.progress({"download", "data/\xff.pak", 1, 2, 1, 8, capped_percent(1, 8)});
    host.log({"update failed: cancelled"});
    host.progress({"done", "", 2, 2, 8, 8, 100.0});
    host.post("brimvale://check", R"({"seq":1})");
    EXPECT_EQ(scheduled.size(), 1u) << "one delivery takes them all";

    const auto script = host.take_events();
    ASSERT_TRUE(script);
    // Key order, a fraction on every percent, text that is not UTF-8 replaced.
    EXPECT_EQ(
        *script,
        EventQueue::delivery_script({
            {"brimvale://progress",
             "{\"phase\":\"download\",\"file\":\"data/\xEF\xBF\xBD.pak\",\"index\":1,"
             "\"total\":2,\"bytes_done\":1,\"bytes_total\":8,\"percent\":12.5}"},
            {"brimvale://log", R"("update failed: cancelled")"},
            {"brimvale://progress",
             R"({"phase":"done","file":"","index":2,"total":2,"bytes_done":8,"bytes_total":8,"percent":100.0})"},
            {"brimvale://check", R"({"seq":1})"},
        }));
    // After the take nothing is waiting, so no script comes back.
    EXPECT_FALSE(host.take_events());
}

} // namespace
} // namespace brimvale::shell
