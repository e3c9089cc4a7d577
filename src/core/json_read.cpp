/*
 * Parses JSON under strict rules and reads typed fields, with errors that name each field by its
 * dotted path. parse refuses a leading byte-order mark. Through a parser callback that keeps a
 * stack of open containers, it also refuses a key repeated in one object unless the caller's
 * policy accepts that object's path. The as_* helpers and ObjectReader check each value's JSON
 * type before converting it. Every failure is reported as json_read::Error, stating the expected
 * type and the type found.
 */
#include "json_read.hpp"

#include <limits>
#include <set>

namespace brimvale::json_read {

namespace {

// The unsigned test must come first, because is_number_integer is also true for unsigned values;
// the parser stores non-negative integers as unsigned, so a parsed value reaching the second test
// is negative.
std::string_view type_name(const Json& value) {
    if (value.is_number_unsigned()) {
        return "a non-negative integer";
    }
    if (value.is_number_integer()) {
        return "a negative integer";
    }
    if (value.is_number_float()) {
        return "a number with a fraction or exponent";
    }
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    default:
        return "a number";
    }
}

// Tracks the open containers while the parser runs, to refuse a key given twice in one object.
struct Frame {
    bool is_object = false;
    // The key under which this container sits in its parent, or "[]" when the parent is an array;
    // it stays empty for the outermost container.
    std::string key_to_here;
    std::set<std::string> keys;
    // The last key seen in this object; a container opened as that key's value takes it as its
    // key_to_here.
    std::string current_key;
};

} // namespace

Json parse(std::string_view text, const DuplicatePolicy& duplicates) {
    // A leading mark is refused here with its own message instead of being left to the parser's
    // generic error.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        throw Error("a byte-order mark is not allowed before the JSON value");
    }
    std::vector<Frame> frames;
    // Frame 0, the outermost container, has no key and is skipped. For {"files":{"a":1,"a":2}},
    // the inner object's path is ["files"].
    auto path_to_top = [&frames] {
        std::vector<std::string> keys;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            keys.push_back(frames[i].key_to_here);
        }
        return keys;
    };
    auto open = [&frames](bool is_object) {
        Frame frame;
        frame.is_object = is_object;
        if (!frames.empty()) {
            frame.key_to_here = frames.back().is_object ? frames.back().current_key : "[]";
        }
        frames.push_back(std::move(frame));
    };
    Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            open(true);
            break;
        case Json::parse_event_t::array_start:
            open(false);
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            frames.pop_back();
            break;
        case Json::parse_event_t::key: {
            Frame& top = frames.back();
            std::string key = parsed.get<std::string>();
            // insert fails on a repeat, which then throws unless a policy is set and accepts the
            // current object's path; when it is accepted, the later value replaces the earlier
            // one.
            if (!top.keys.insert(key).second && !(duplicates && duplicates(path_to_top()))) {
                throw Error("duplicate field `" + key + "`");
            }
            top.current_key = std::move(key);
            break;
        }
        case Json::parse_event_t::value:
            break;
        }
        // Returning true keeps every value: the callback only watches events and never filters.
        return true;
    };
    try {
        // Exceptions stay on and comments are not ignored, so a comment in the text is a parse
        // error; library exceptions are rewrapped as Error.
        return Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const Json::exception& e) {
        throw Error(e.what());
    }
}

[[noreturn]] void fail_type(const std::string& field, std::string_view expected, const Json& got) {
    throw Error("invalid type for field `" + field + "`: expected " + std::string(expected) +
                ", got " + std::string(type_name(got)));
}

[[noreturn]] void fail_missing(const std::string& field) {
    throw Error("missing field `" + field + "`");
}

std::string as_string(const Json& value, const std::string& field) {
    if (!value.is_string()) {
        fail_type(field, "a string", value);
    }
    return value.get<std::string>();
}

// Only values stored as unsigned pass, so a negative integer or a float such as 3.0 is refused.
std::uint64_t as_u64(const Json& value, const std::string& field) {
    if (!value.is_number_unsigned()) {
        fail_type(field, "a non-negative integer", value);
    }
    return value.get<std::uint64_t>();
}

std::int64_t as_i64(const Json& value, const std::string& field) {
    // An unsigned value above the signed maximum, such as 9223372036854775808, is refused with a
    // range message instead of wrapping to a negative number.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw Error("invalid value for field `" + field + "`: " + std::to_string(u) +
                        " is out of range for a signed 64-bit integer");
        }
        return static_cast<std::int64_t>(u);
    }
    if (!value.is_number_integer()) {
        fail_type(field, "an integer", value);
    }
    return value.get<std::int64_t>();
}

bool as_bool(const Json& value, const std::string& field) {
    if (!value.is_boolean()) {
        fail_type(field, "a boolean", value);
    }
    return value.get<bool>();
}

std::vector<std::string> as_string_array(const Json& value, const std::string& field) {
    if (!value.is_array()) {
        fail_type(field, "an array of strings", value);
    }
    std::vector<std::string> out;
    out.reserve(value.size());
    // Each element's error names its index, e.g. "args[2]" under the field "args".
    for (std::size_t i = 0; i < value.size(); ++i) {
        out.push_back(as_string(value[i], field + "[" + std::to_string(i) + "]"));
    }
    return out;
}

ObjectReader::ObjectReader(const Json& value, std::string where)
    : object_(value), where_(std::move(where)) {
    if (!object_.is_object()) {
        // The top-level reader, whose where is empty, calls itself "the document" in the message.
        throw Error((where_.empty() ? std::string("the document") : "`" + where_ + "`") +
                    " must be an object, got " + std::string(type_name(object_)));
    }
}

// With where "files.a" and key "size" this gives "files.a.size"; at the top level it gives the
// bare key.
std::string ObjectReader::field(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

bool ObjectReader::has(std::string_view key) const {
    return object_.contains(key);
}

// A key present with null is an error, not an absence, so the _or readers throw on null rather
// than falling back; nullable_string is the one reader that treats null as missing.
const Json* ObjectReader::member(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end()) {
        return nullptr;
    }
    if (it->is_null()) {
        fail_type(field(key), "a value", *it);
    }
    return &*it;
}

std::string ObjectReader::required_string(std::string_view key) const {
    const Json* value = member(key);
    if (value == nullptr) {
        fail_missing(field(key));
    }
    return as_string(*value, field(key));
}

std::string ObjectReader::string_or(std::string_view key, std::string fallback) const {
    const Json* value = member(key);
    return value == nullptr ? fallback : as_string(*value, field(key));
}

std::optional<std::string> ObjectReader::nullable_string(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
        return std::nullopt;
    }
    return as_string(*it, field(key));
}

std::uint64_t ObjectReader::required_u64(std::string_view key) const {
    const Json* value = member(key);
    if (value == nullptr) {
        fail_missing(field(key));
    }
    return as_u64(*value, field(key));
}

std::uint64_t ObjectReader::u64_or(std::string_view key, std::uint64_t fallback) const {
    const Json* value = member(key);
    return value == nullptr ? fallback : as_u64(*value, field(key));
}

std::int64_t ObjectReader::required_i64(std::string_view key) const {
    const Json* value = member(key);
    if (value == nullptr) {
        fail_missing(field(key));
    }
    return as_i64(*value, field(key));
}

bool ObjectReader::bool_or(std::string_view key, bool fallback) const {
    const Json* value = member(key);
    return value == nullptr ? fallback : as_bool(*value, field(key));
}

std::vector<std::string> ObjectReader::string_array_or(std::string_view key,
                                                       std::vector<std::string> fallback) const {
    const Json* value = member(key);
    return value == nullptr ? fallback : as_string_array(*value, field(key));
}

} // namespace brimvale::json_read
