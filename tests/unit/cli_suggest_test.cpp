/*
 * Checks the command-line spelling helper. edit_distance must count the fewest insertions,
 * deletions, substitutions and swaps of neighbouring characters, and give the same result either
 * way round. closest_word must return the nearest candidate verb only when it is near enough, and
 * otherwise nothing, with ties going to the earlier candidate in the list.
 */
#include <gtest/gtest.h>

#include "cli/suggest.hpp"

namespace brimvale::cli {
namespace {

TEST(CliSuggest, EditDistance) {
    // If a swapped pair could be edited again, "abc" to "ca" would take 2 (drop b, then swap the
    // rest); expecting 3 pins the rule where a swapped pair is left alone.
    const struct {
        std::string_view a;
        std::string_view b;
        std::size_t distance;
    } cases[] = {
        {"", "", 0},
        {"", "help", 4},
        {"status", "status", 0},
        {"stauts", "status", 1}, // two neighbours swapped
        {"confg", "config", 1},
        {"updatee", "update", 1},
        {"repiar", "repair", 1},
        {"verfy", "verify", 1},
        {"kitten", "sitting", 3},
        {"ab", "ba", 1},
        {"abc", "ca", 3}, // a swap counts once, and only of neighbours
    };
    for (const auto& c : cases) {
        EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        // Each pair is also checked reversed, since the distance must not depend on argument
        // order.
        EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

TEST(CliSuggest, ClosestWordIsNearEnoughOrNothing) {
    // Every expected match below is one edit away, while "pl" (two from "play") and "upd" (three
    // from "update") get nothing.
    const std::vector<std::string_view> verbs = {"status", "update", "play", "verify",
                                                 "repair", "config", "help"};
    const struct {
        std::string_view word;
        std::optional<std::string_view> closest;
    } cases[] = {
        {"stauts", "status"},  {"statsu", "status"},
        {"updte", "update"},   {"upd", std::nullopt},
        {"plya", "play"},      {"ply", "play"},
        {"pl", std::nullopt},  {"hepl", "help"},
        {"conffig", "config"}, {"xyzzy", std::nullopt},
        {"", std::nullopt},    {"STATUS", std::nullopt}, // case counts: six substitutions
    };
    for (const auto& c : cases) {
        EXPECT_EQ(closest_word(c.word, verbs), c.closest) << c.word;
    }
    // Equally near: the earlier candidate.
    EXPECT_EQ(closest_word("ab", {"abc", "abd"}), "abc");
}

} // namespace
} // namespace brimvale::cli
