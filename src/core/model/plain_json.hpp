#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/text.hpp"

// Reading the launcher's large records straight from their text, for the texts its own writers
// make. A reader built on this never decides that a text is wrong: whatever it does not take as
// plain (throwing NotPlain) goes to the general reader (json_read), which accepts it or refuses it
// with its own words. So everything taken here must read exactly as the general reader reads it.
namespace brimvale::plain_json {

struct NotPlain {};

[[noreturn]] inline void not_plain() {
    throw NotPlain{};
}

/// A text being read from the front; every read that meets anything but what it expects throws
/// NotPlain.
class PlainText {
public:
    explicit PlainText(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
            ++at_;
        }
    }

    bool at_end() {
        skip_space();
        return at_ == end_;
    }

    char peek() {
        skip_space();
        if (at_ == end_) {
            not_plain();
        }
        return *at_;
    }

    void expect(char c) {
        if (peek() != c) {
            not_plain();
        }
        ++at_;
    }

    // Takes `c` when it comes next.
    bool take(char c) {
        if (peek() != c) {
            return false;
        }
        ++at_;
        return true;
    }

    // A string with its escapes resolved: the short ones only (a \u escape is left to the general
    // reader), no control characters, valid UTF-8.
    void string(std::string& out) {
        expect('"');
        out.clear();
        const char* run = at_;
        bool beyond_ascii = false;
        for (;;) {
            if (at_ == end_) {
                not_plain();
            }
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                out.append(run, at_);
                ++at_;
                break;
            }
            if (c < 0x20) {
                not_plain();
            }
            if (c == '\\') {
                out.append(run, at_);
                if (++at_ == end_) {
                    not_plain();
                }
                out.push_back(unescaped(*at_));
                run = ++at_;
                continue;
            }
            beyond_ascii |= c >= 0x80;
            ++at_;
        }
        if (beyond_ascii && !is_valid_utf8(out)) {
            not_plain();
        }
    }

    std::string string() {
        std::string out;
        string(out);
        return out;
    }

    // A non-negative integer without fraction or exponent that fits in 64 bits.
    std::uint64_t u64() {
        if (peek() < '0' || *at_ > '9') {
            not_plain();
        }
        std::uint64_t value = 0;
        if (*at_ == '0') {
            ++at_;
        } else {
            constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
            for (; at_ != end_ && *at_ >= '0' && *at_ <= '9'; ++at_) {
                const auto digit = static_cast<std::uint64_t>(*at_ - '0');
                if (value > (max - digit) / 10) {
                    not_plain();
                }
                value = value * 10 + digit;
            }
        }
        // A leading zero, a fraction or an exponent.
        if (at_ != end_ &&
            ((*at_ >= '0' && *at_ <= '9') || *at_ == '.' || *at_ == 'e' || *at_ == 'E')) {
            not_plain();
        }
        return value;
    }

    // An integer without fraction or exponent that fits in 64 bits with a sign.
    std::int64_t i64() {
        const bool negative = peek() == '-';
        if (negative && (++at_ == end_ || *at_ < '0' || *at_ > '9')) {
            not_plain();
        }
        const std::uint64_t magnitude = u64();
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (magnitude > max + (negative ? 1 : 0) || (negative && magnitude == 0)) {
            // Beyond the range, or "-0", left to the general reader.
            not_plain();
        }
        return negative ? static_cast<std::int64_t>(0 - magnitude)
                        : static_cast<std::int64_t>(magnitude);
    }

    bool boolean() {
        if (literal("true")) {
            return true;
        }
        if (literal("false")) {
            return false;
        }
        not_plain();
    }

    // A member the launcher does not read: a string, a number, true, false or null. Objects and
    // arrays, whose own keys would have to be checked for repeats, go to the general reader.
    void skip_scalar() {
        switch (peek()) {
        case '"':
            string(scratch_);
            return;
        case 't':
        case 'f':
            boolean();
            return;
        case 'n':
            if (!literal("null")) {
                not_plain();
            }
            return;
        default:
            skip_number();
        }
    }

    // Walks the members of an object: `member` is called with each key and reads its value.
    template <typename Member> void object(Member&& member) {
        expect('{');
        if (take('}')) {
            return;
        }
        do {
            string(key_);
            expect(':');
            member(std::string_view(key_));
        } while (take(','));
        expect('}');
    }

    // Walks the elements of an array: `element` is called for each and reads it.
    template <typename Element> void array(Element&& element) {
        expect('[');
        if (take(']')) {
            return;
        }
        do {
            element();
        } while (take(','));
        expect(']');
    }

private:
    static char unescaped(char c) {
        switch (c) {
        case '"':
        case '\\':
        case '/':
            return c;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            not_plain();
        }
    }

    bool literal(std::string_view word) {
        skip_space();
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    // An integer of at most 18 digits: longer ones, fractions and exponents are left to the
    // general reader, which refuses numbers too large for a double.
    void skip_number() {
        if (at_ != end_ && *at_ == '-') {
            ++at_;
        }
        const char* const first = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
            ++at_;
        }
        const auto count = at_ - first;
        if (count == 0 || count > 18 || (*first == '0' && count > 1) ||
            (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E'))) {
            not_plain();
        }
    }

    const char* at_;
    const char* end_;
    std::string key_;
    std::string scratch_;
};

// The keys of one object: a known key given twice, or an unknown one, is noted here; a repeat of
// either is not plain.
template <std::size_t Known> class Keys {
public:
    explicit Keys(const std::array<std::string_view, Known>& known) : known_(known) {}

    // The known key's index, or Known for another key.
    std::size_t see(std::string_view key) {
        const auto found = std::find(known_.begin(), known_.end(), key);
        const auto index = static_cast<std::size_t>(found - known_.begin());
        if (index < Known) {
            if (seen_[index]) {
                not_plain();
            }
            seen_[index] = true;
            return index;
        }
        // Few unknown keys are expected; many are left to the general reader.
        if (others_.size() == 8 ||
            std::find(others_.begin(), others_.end(), key) != others_.end()) {
            not_plain();
        }
        others_.emplace_back(key);
        return Known;
    }

    bool has(std::size_t index) const { return seen_[index]; }

    void require(std::initializer_list<std::size_t> indexes) const {
        for (const std::size_t index : indexes) {
            if (!seen_[index]) {
                not_plain();
            }
        }
    }

private:
    const std::array<std::string_view, Known>& known_;
    std::array<bool, Known> seen_{};
    std::vector<std::string> others_;
};

} // namespace brimvale::plain_json
