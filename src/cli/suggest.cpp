/*
 * Suggests what a mistyped word was meant to be. edit_distance fills the distance table three rows
 * at a time, and closest_word keeps the first candidate that is both near enough and strictly
 * nearest.
 */
#include "cli/suggest.hpp"

#include <algorithm>

namespace brimvale::cli {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the usual table: the swap of two neighbours looks two rows back.
    std::vector<std::size_t> before(b.size() + 1);
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] =
                std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + substitution});
            // A swap of two neighbours costs one edit, taken from the row two above. Example: "ab"
            // to "ba" at i = 2, j = 2 gives before[0] + 1 = 1, where the plain table gives 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // Rotating the rows instead of copying them: previous becomes the row just filled and
        // before the one above it. At i = 2, before is row 0, which the i > 1 guard needs.
        before.swap(previous);
        previous.swap(current);
    }
    return previous[b.size()];
}

std::optional<std::string_view> closest_word(std::string_view word,
                                             const std::vector<std::string_view>& candidates) {
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    for (const auto candidate : candidates) {
        const std::size_t distance = edit_distance(word, candidate);
        // One edit is allowed per three characters, rounded down and never below one. A
        // 9-character candidate allows 3 edits; a 2-character one allows 1.
        const std::size_t allowed = std::max<std::size_t>(1, candidate.size() / 3);
        // The strict "<" keeps the earliest of equally near candidates.
        if (distance <= allowed && (!best || distance < best_distance)) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

} // namespace brimvale::cli
