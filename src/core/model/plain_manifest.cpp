#include "core/model/plain_manifest.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/model/text.hpp"

// A manifest of tens of thousands of files with patches from earlier releases is tens of
// megabytes of JSON. Building the whole document first and then reading the records out of it
// took most of a check's time and several times the text's size in memory; this reads the
// records straight from the text. It never decides that a text is wrong: whatever it does not
// take as plain goes to the general reader, which gives the errors their words.
namespace brimvale {

namespace {

struct NotPlain {};

[[noreturn]] void not_plain() {
    throw NotPlain{};
}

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

void require_digest(std::string_view text) {
    if (!is_lowercase_digest(text)) {
        not_plain();
    }
}

CompressedForm read_compressed(PlainText& text) {
    static constexpr std::array<std::string_view, 4> known{"algorithm", "size", "sha256", "url"};
    Keys keys(known);
    CompressedForm compressed;
    text.object([&](std::string_view key) {
        switch (keys.see(key)) {
        case 0:
            text.string(compressed.algorithm);
            break;
        case 1:
            compressed.size = text.u64();
            break;
        case 2:
            text.string(compressed.sha256);
            break;
        case 3:
            text.string(compressed.url);
            break;
        default:
            text.skip_scalar();
        }
    });
    keys.require({0, 1, 2, 3});
    require_digest(compressed.sha256);
    if (!is_http_url(compressed.url)) {
        not_plain();
    }
    return compressed;
}

ManifestFile read_file(PlainText& text) {
    static constexpr std::array<std::string_view, 6> known{"path", "size", "sha256",
                                                           "url",  "exec", "compressed"};
    Keys keys(known);
    ManifestFile file;
    text.object([&](std::string_view key) {
        switch (keys.see(key)) {
        case 0:
            text.string(file.path);
            break;
        case 1:
            file.size = text.u64();
            break;
        case 2:
            text.string(file.sha256);
            break;
        case 3:
            text.string(file.url);
            break;
        case 4:
            file.exec = text.boolean();
            break;
        case 5:
            file.compressed = read_compressed(text);
            break;
        default:
            text.skip_scalar();
        }
    });
    keys.require({0, 1, 2, 3});
    return file;
}

ManifestPatch read_patch(PlainText& text) {
    static constexpr std::array<std::string_view, 7> known{
        "path", "from_sha256", "to_sha256", "size", "sha256", "url", "algorithm"};
    Keys keys(known);
    ManifestPatch patch;
    text.object([&](std::string_view key) {
        switch (keys.see(key)) {
        case 0:
            text.string(patch.path);
            break;
        case 1:
            text.string(patch.from_sha256);
            break;
        case 2:
            text.string(patch.to_sha256);
            break;
        case 3:
            patch.size = text.u64();
            break;
        case 4:
            text.string(patch.sha256);
            break;
        case 5:
            text.string(patch.url);
            break;
        case 6:
            text.string(patch.algorithm);
            break;
        default:
            text.skip_scalar();
        }
    });
    keys.require({0, 1, 2, 3, 4, 5});
    return patch;
}

std::map<std::string, std::vector<ManifestPatch>> read_patches(PlainText& text) {
    std::map<std::string, std::vector<ManifestPatch>> patches;
    text.object([&](std::string_view label) {
        const auto [at, inserted] = patches.try_emplace(std::string(label));
        if (!inserted) {
            not_plain();
        }
        text.array([&] { at->second.push_back(read_patch(text)); });
    });
    return patches;
}

Manifest read_manifest(PlainText& text) {
    enum Key : std::size_t {
        schema,
        product,
        channel,
        version,
        release_id,
        released_at,
        entry_point,
        min_launcher,
        notes,
        notes_url,
        total_size,
        files,
        patches,
        kind,
        sequence,
        mirrors,
        expires,
        known_count
    };
    static constexpr std::array<std::string_view, known_count> known{
        "schema",      "product",      "channel",  "version",   "release_id", "released_at",
        "entry_point", "min_launcher", "notes",    "notes_url", "total_size", "files",
        "patches",     "kind",         "sequence", "mirrors",   "expires"};
    Keys keys(known);
    Manifest manifest;
    text.object([&](std::string_view key) {
        switch (keys.see(key)) {
        case schema: {
            const std::uint64_t value = text.u64();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                not_plain();
            }
            manifest.schema = static_cast<std::int64_t>(value);
            break;
        }
        case product:
            text.string(manifest.product);
            break;
        case channel:
            text.string(manifest.channel);
            break;
        case version:
            text.string(manifest.version);
            break;
        case release_id:
            text.string(manifest.release_id);
            break;
        case released_at:
            text.string(manifest.released_at);
            break;
        case entry_point:
            text.string(manifest.entry_point);
            break;
        case min_launcher:
            text.string(manifest.min_launcher);
            break;
        case notes:
            text.string(manifest.notes);
            break;
        case notes_url:
            text.string(manifest.notes_url);
            break;
        case total_size:
            manifest.total_size = text.u64();
            break;
        case files:
            text.array([&] { manifest.files.push_back(read_file(text)); });
            break;
        case patches:
            manifest.patches = read_patches(text);
            break;
        case kind:
            manifest.kind = text.string();
            break;
        case sequence:
            manifest.sequence = text.u64();
            break;
        case mirrors:
            manifest.mirrors.emplace();
            text.array([&] {
                std::string url = text.string();
                if (!is_base_url(url)) {
                    not_plain();
                }
                manifest.mirrors->push_back(std::move(url));
            });
            break;
        case expires:
            manifest.expires = text.string();
            if (!parse_rfc3339(*manifest.expires)) {
                not_plain();
            }
            break;
        default:
            text.skip_scalar();
        }
    });
    keys.require({schema, product, channel, version, release_id, released_at});
    return manifest;
}

} // namespace

std::optional<Manifest> read_plain_manifest(std::string_view bytes) {
    try {
        PlainText text(bytes);
        Manifest manifest = read_manifest(text);
        if (!text.at_end()) {
            return std::nullopt;
        }
        return manifest;
    } catch (const NotPlain&) {
        return std::nullopt;
    }
}

} // namespace brimvale
