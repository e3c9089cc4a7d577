#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// What brimvale-cli offers for a mistyped word.
namespace brimvale::cli {

/// The fewest single-character insertions, deletions, substitutions and swaps of two
/// neighbouring characters that turn `a` into `b`, counted in bytes.
std::size_t edit_distance(std::string_view a, std::string_view b);

/// The candidate nearest to `word`, the earliest of equally near ones, when it is near enough to
/// be what was meant: at most one edit for every three characters of the candidate, and at
/// least one edit always allowed.
std::optional<std::string_view> closest_word(std::string_view word,
                                             const std::vector<std::string_view>& candidates);

} // namespace brimvale::cli
