/*
 * Drives ClosePolicy through scripted sequences of window events and checks the action returned at
 * each step. The cases cover no page, a listening page, a page without a listener, a hanging page,
 * a repeated close and a page that reloads mid-request. A second test checks which finished
 * command announces a ready update, and the text of that announcement.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/close_request.hpp"

namespace brimvale::shell {
namespace {

using Action = ClosePolicy::Action;

// Steps as the window meets them, each with the action it must take.
enum class Step { loaded, reloading, requested, taken, unheard, timed_out };

// One scenario: a name for failure messages and its steps in order, each with its expected action.
struct Case {
    const char* name;
    std::vector<std::pair<Step, Action>> steps;
};

// Maps a step onto the matching ClosePolicy call; page_loaded returns no action, so wait is
// reported for loaded and reloading steps.
Action apply(ClosePolicy& policy, Step step) {
    switch (step) {
    case Step::loaded:
        policy.page_loaded(true);
        return Action::wait;
    case Step::reloading:
        policy.page_loaded(false);
        return Action::wait;
    case Step::requested:
        return policy.requested();
    case Step::taken:
        return policy.answered(true);
    case Step::unheard:
        return policy.answered(false);
    case Step::timed_out:
        return policy.timed_out();
    }
    // Reached for no listed Step; it gives every control path a return value.
    return Action::wait;
}

TEST(ClosePolicy, ThePageDecidesWhileItCanButNeverKeepsTheWindowOpenAgainstThePlayer) {
    const Case cases[] = {
        {"no page yet: the window closes", {{Step::requested, Action::close}}},
        {"a page that listens takes the request; its timer then does nothing",
         {{Step::loaded, Action::wait},
          {Step::requested, Action::forward},
          {Step::taken, Action::wait},
          {Step::timed_out, Action::wait}}},
        {"a page that asks the player is asked again on the next close",
         {{Step::loaded, Action::wait},
          {Step::requested, Action::forward},
          {Step::taken, Action::wait},
          {Step::requested, Action::forward},
          {Step::taken, Action::wait}}},
        {"a page without a listener: the window closes",
         {{Step::loaded, Action::wait},
          {Step::requested, Action::forward},
          {Step::unheard, Action::close}}},
        {"a page that hangs: the window closes when the time runs out",
         {{Step::loaded, Action::wait},
          {Step::requested, Action::forward},
          {Step::timed_out, Action::close}}},
        {"a second close before the page answered: the window closes at once",
         {{Step::loaded, Action::wait},
          {Step::requested, Action::forward},
          {Step::requested, Action::close}}},
        {"a page that reloads: the request it lost does not count, the next one waits for it",
         {{Step::loaded, Action::wait},
          {Step::requested, Action::forward},
          {Step::reloading, Action::wait},
          {Step::taken, Action::wait},
          {Step::timed_out, Action::wait},
          {Step::requested, Action::close},
          {Step::loaded, Action::wait},
          {Step::requested, Action::forward}}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh policy, so every scenario starts with no page loaded.
        ClosePolicy policy;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(apply(policy, c.steps[i].first), c.steps[i].second)
                << c.name << ", step " << i;
        }
    }
}

TEST(ClosePolicy, OnlyAFinishedClientUpdateIsAnnounced) {
    // Only a successful apply_update counts; a failed one, another command's success and
    // apply_launcher_update's success do not.
    EXPECT_TRUE(finishes_update("apply_update", {true, "null"}));
    EXPECT_FALSE(
        finishes_update("apply_update", {false, R"({"kind":"error","message":"cancelled"})"}));
    EXPECT_FALSE(finishes_update("check_update", {true, "{}"}));
    EXPECT_FALSE(finishes_update("apply_launcher_update", {true, "null"}));
    EXPECT_EQ(update_ready_text("1.5.0"), "Brimvale 1.5.0 is ready to play");
    // With an empty version, the version and its space are left out of the text.
    EXPECT_EQ(update_ready_text(""), "Brimvale is ready to play");
}

} // namespace
} // namespace brimvale::shell
