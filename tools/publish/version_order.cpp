/*
 * Decides the order of two version strings. compare_versions first tries to parse both as dotted
 * versions: an optional v, numeric parts, an optional pre-release after the first '-', and an
 * optional build after '+'. If both parse, compare_dotted orders them by numeric parts, then by
 * pre-release. If either fails to parse, compare_natural orders the raw texts run by run. Numbers
 * are compared as digit strings and never converted, so any length works without overflow.
 */
#include "version_order.hpp"

#include <optional>
#include <vector>

namespace brimvale::dist {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// Numbers of any length, compared without converting them: leading zeros dropped, then the
// longer is larger, then the bytes decide.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    // At least one character is kept, so "000" becomes "0", and "007" equals "7".
    while (a.size() > 1 && a.front() == '0') {
        a.remove_prefix(1);
    }
    while (b.size() > 1 && b.front() == '0') {
        b.remove_prefix(1);
    }
    if (a.size() != b.size()) {
        return a.size() <=> b.size();
    }
    // After zeros are stripped the lengths are equal and all bytes are digits, so byte order is
    // numeric order.
    return a.compare(b) <=> 0;
}

// Two runs that are each all digits (`x_number`, `y_number`) or none: numbers by value, below any
// text; text by its bytes.
std::strong_ordering compare_runs(std::string_view x, bool x_number, std::string_view y,
                                  bool y_number) {
    if (x_number && y_number) {
        return compare_numbers(x, y);
    }
    if (x_number != y_number) {
        return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return x.compare(y) <=> 0;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // When end is npos, substr takes the rest of the text. Empty text or adjacent separators
        // yield empty parts, which the callers' checks reject.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

struct Dotted {
    std::vector<std::string_view> numbers;
    std::vector<std::string_view> prerelease;
};

bool is_identifier(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!is_digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') {
            return false;
        }
    }
    return true;
}

std::optional<Dotted> parse_dotted(std::string_view text) {
    // The v is dropped only before a digit, so a word such as "version" is not cut to "ersion".
    if (text.size() > 1 && (text[0] == 'v' || text[0] == 'V') && is_digit(text[1])) {
        text.remove_prefix(1);
    }
    // The build is cut off before the dash search, so a '-' inside it starts no pre-release:
    // "1.0+a-b" has none.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        for (const auto part : split(build, '.')) {
            if (!is_identifier(part)) {
                return std::nullopt;
            }
        }
        text = text.substr(0, plus);
    }
    Dotted dotted;
    // Only the first dash splits, so later dashes stay inside identifiers: "1.0-rc-1" has the
    // single pre-release identifier "rc-1".
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        dotted.prerelease = split(text.substr(dash + 1), '.');
        for (const auto part : dotted.prerelease) {
            if (!is_identifier(part)) {
                return std::nullopt;
            }
        }
        text = text.substr(0, dash);
    }
    dotted.numbers = split(text, '.');
    for (const auto part : dotted.numbers) {
        if (!all_digits(part)) {
            return std::nullopt;
        }
    }
    return dotted;
}

std::strong_ordering compare_dotted(const Dotted& a, const Dotted& b) {
    const std::size_t count = std::max(a.numbers.size(), b.numbers.size());
    for (std::size_t i = 0; i < count; ++i) {
        // Missing parts count as "0", so 1.2 against 1.2.0 compares 1=1, 2=2, 0=0 and goes on to
        // the pre-release.
        const std::string_view x = i < a.numbers.size() ? a.numbers[i] : "0";
        const std::string_view y = i < b.numbers.size() ? b.numbers[i] : "0";
        if (const auto order = compare_numbers(x, y); order != 0) {
            return order;
        }
    }
    if (a.prerelease.empty() != b.prerelease.empty()) {
        // A release sorts above its own pre-releases.
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
        const std::string_view x = a.prerelease[i];
        const std::string_view y = b.prerelease[i];
        // Mixed identifiers such as "rc10" are not all digits and compare as bytes, so "rc10"
        // sorts below "rc9".
        const auto order = compare_runs(x, all_digits(x), y, all_digits(y));
        if (order != 0) {
            return order;
        }
    }
    // All shared identifiers were equal, so the shorter list sorts first: 1.0-a below 1.0-a.1.
    return a.prerelease.size() <=> b.prerelease.size();
}

// The run of digits, or of other characters, at the start of `text`.
std::string_view next_run(std::string_view text) {
    // The caller must pass non-empty text; compare_natural only calls this while both texts are
    // non-empty.
    const bool digits = is_digit(text[0]);
    std::size_t end = 1;
    while (end < text.size() && is_digit(text[end]) == digits) {
        ++end;
    }
    return text.substr(0, end);
}

std::strong_ordering compare_natural(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        const std::string_view x = next_run(a);
        const std::string_view y = next_run(b);
        const auto order = compare_runs(x, is_digit(x[0]), y, is_digit(y[0]));
        if (order != 0) {
            return order;
        }
        a.remove_prefix(x.size());
        b.remove_prefix(y.size());
    }
    // Whichever text ran out first sorts lower: "abc" against "abc1" leaves sizes 0 and 1, so it
    // is less.
    return a.size() <=> b.size();
}

} // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    const std::optional<Dotted> x = parse_dotted(a);
    const std::optional<Dotted> y = parse_dotted(b);
    if (x && y) {
        return compare_dotted(*x, *y);
    }
    // One unparsable side sends both to natural order, so "1.2" against "nightly" compares the run
    // "1" with "nightly", and the number sorts lower.
    return compare_natural(a, b);
}

} // namespace brimvale::dist
