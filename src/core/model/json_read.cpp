/*
 * Reads JSON text into an nlohmann document under strict rules and offers typed accessors that
 * throw Error with a message naming the field. parse feeds the parser's events to StrictBuilder,
 * which builds the tree, refuses a repeated key unless the DuplicatePolicy accepts the path of
 * keys leading to that object, and stores integers beyond 64 bits as signed NaN markers. The as_*
 * functions and ObjectReader then check each value's type, turning those markers into range errors
 * and every other mismatch into fail_type, whose wording comes from type_name.
 */
#include "core/model/json_read.hpp"

#include <cmath>
#include <limits>

#include "core/model/text.hpp"

namespace brimvale::json_read {

namespace {

// An integer too large for any 64-bit field is kept as a NaN (which no JSON text can produce),
// its sign telling whether it was negative, so that the field reading it can say what is wrong.
bool is_out_of_range_integer(const Json& value) {
    return value.is_number_float() && std::isnan(value.get<double>());
}

// The sign is the one number_float gives the marker: negative exactly when the integer's text
// starts with '-'.
bool is_negative_out_of_range_integer(const Json& value) {
    return is_out_of_range_integer(value) && std::signbit(value.get<double>());
}

// Order matters: the markers are floats, so they are tested before is_number_float; nlohmann's
// is_number_integer is also true for unsigned values, so unsigned is tested first. Example: "5"
// reads "a non-negative integer", "-5" reads "a negative integer", "2.5" reads "a number with a
// fraction or exponent".
std::string_view type_name(const Json& value) {
    if (is_negative_out_of_range_integer(value)) {
        return "a negative integer";
    }
    if (is_out_of_range_integer(value)) {
        return "an integer too large for 64 bits";
    }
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

// Builds the document from the parser's events, refusing a key given twice in one object as it
// goes. This costs about as much as nlohmann's own DOM parser; its callback parser, which would
// do the same job, is several times slower on large manifests.
class StrictBuilder {
public:
    // Keeps only a reference to the policy, which parse holds for as long as the builder lives.
    explicit StrictBuilder(const DuplicatePolicy& duplicates) : duplicates_(duplicates) {}

    // Moves the built tree out, so it is called once, after sax_parse returns.
    Json take() { return std::move(root_); }

    bool null() {
        put(nullptr);
        return true;
    }
    bool boolean(bool value) {
        put(value);
        return true;
    }
    bool number_integer(Json::number_integer_t value) {
        put(value);
        return true;
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        put(value);
        return true;
    }
    // Example: "18446744073709551616" has no '.', 'e' or 'E', so it is stored as a positive NaN;
    // "-9223372036854775809" is stored as a negative one. "1.5e3" keeps its double value.
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        // The parser hands over integers beyond the 64-bit range as floating-point numbers.
        if (text.find_first_of(".eE") == Json::string_t::npos) {
            const double marker = std::numeric_limits<double>::quiet_NaN();
            put(text.starts_with('-') ? -marker : marker);
            return true;
        }
        put(value);
        return true;
    }
    bool string(Json::string_t& value) {
        put(std::move(value));
        return true;
    }
    bool binary(Json::binary_t& value) {
        put(std::move(value));
        return true;
    }
    // The new object is placed like any value (root, array element or member slot) and then
    // becomes the innermost open container.
    bool start_object(std::size_t) {
        open(Json::value_t::object);
        return true;
    }
    // Popping only closes the container; it stays in the tree where put placed it.
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open(Json::value_t::array);
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    // A null placeholder is inserted under the key so that the next put or open writes into it
    // through member_. A repeated key throws unless the policy accepts the path; an empty policy
    // accepts none.
    bool key(Json::string_t& name) {
        auto& members = open_.back().value->get_ref<Json::object_t&>();
        auto [it, inserted] = members.emplace(std::move(name), nullptr);
        if (!inserted) {
            // Example: a path listed twice in the install state's `files` object gives
            // path_to_top() == {"files"}, which allow_repeated_paths accepts.
            if (!(duplicates_ && duplicates_(path_to_top()))) {
                throw Error("duplicate field `" + clip_for_message(it->first) + "`");
            }
            // The later value wins.
            it->second = nullptr;
        }
        member_ = &it->second;
        member_key_ = &it->first;
        return true;
    }
    // The parser's text quotes the token it last read, which can be as long as the document:
    // only a short excerpt of it goes into the message.
    bool parse_error(std::size_t, const std::string& last_token,
                     const nlohmann::detail::exception& error) {
        // Only the first occurrence of the token in the library's message is shortened; then the
        // whole message is clipped to 400 characters.
        std::string text = error.what();
        if (const std::size_t at = last_token.empty() ? std::string::npos : text.find(last_token);
            at != std::string::npos) {
            text.replace(at, last_token.size(), clip_for_message(last_token));
        }
        throw Error(clip_for_message(text, 400));
    }

private:
    // An open container and the key that reaches it from its parent ("[]" inside an array).
    struct Open {
        Json* value;
        const std::string* key_to_here;
    };

    // Returns where the value landed, so that open can push that container: the root when nothing
    // is open, a new last element in an array, otherwise the member slot made by the last key.
    template <typename Value> Json* put(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }

    // The root gets no key (null), which path_to_top skips by starting at index 1; elements of an
    // array are reached through the shared "[]" string, so the pointer stays valid for the whole
    // parse.
    void open(Json::value_t type) {
        static const std::string element = "[]";
        const std::string* key_to_here = nullptr;
        if (!open_.empty()) {
            key_to_here = open_.back().value->is_array() ? &element : member_key_;
        }
        open_.push_back({put(type), key_to_here});
    }

    // Example: for {"a": [{"b": {...}}]}, a repeated key inside the innermost object gives {"a",
    // "[]", "b"}.
    std::vector<std::string> path_to_top() const {
        std::vector<std::string> keys;
        for (std::size_t i = 1; i < open_.size(); ++i) {
            keys.push_back(*open_[i].key_to_here);
        }
        return keys;
    }

    const DuplicatePolicy& duplicates_;
    Json root_;
    std::vector<Open> open_;
    // Both point into the object that last received a key and are overwritten by the next key
    // event.
    Json* member_ = nullptr;
    const std::string* member_key_ = nullptr;
};

} // namespace

Json parse(std::string_view text, const DuplicatePolicy& duplicates) {
    // A UTF-8 byte-order mark at the very start is refused with its own message before the parser
    // sees it.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        throw Error("a byte-order mark is not allowed before the JSON value");
    }
    StrictBuilder builder(duplicates);
    // Strict: only white space may follow the value. Comments are not JSON.
    try {
        Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true,
                        false);
    } catch (const Json::exception& e) {
        throw Error(clip_for_message(e.what(), 400));
    }
    return builder.take();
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

// A positive marker gives a range error; a negative one falls through to fail_type, which calls it
// "a negative integer", just as "-1" does.
std::uint64_t as_u64(const Json& value, const std::string& field) {
    if (is_out_of_range_integer(value) && !is_negative_out_of_range_integer(value)) {
        throw Error("invalid value for field `" + field +
                    "`: number out of range for an unsigned 64-bit field");
    }
    if (!value.is_number_unsigned()) {
        fail_type(field, "a non-negative integer", value);
    }
    return value.get<std::uint64_t>();
}

// Any marker is out of range here whatever its sign. Example: 9223372036854775808 parses as
// unsigned, is one above the signed maximum, and its error quotes the number; 42 converts
// directly.
std::int64_t as_i64(const Json& value, const std::string& field) {
    if (is_out_of_range_integer(value)) {
        throw Error("invalid value for field `" + field +
                    "`: number out of range for a signed 64-bit field");
    }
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

// Each element is checked as a string under its own indexed name, such as "tags[2]", so the error
// points at the bad element.
std::vector<std::string> as_string_array(const Json& value, const std::string& field) {
    if (!value.is_array()) {
        fail_type(field, "an array of strings", value);
    }
    std::vector<std::string> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        out.push_back(as_string(value[i], field + "[" + std::to_string(i) + "]"));
    }
    return out;
}

// Checks the type once at construction, so every accessor can assume an object; an empty `where`
// makes the message say "the document".
ObjectReader::ObjectReader(const Json& value, std::string where)
    : object_(value), where_(std::move(where)) {
    if (!object_.is_object()) {
        throw Error((where_.empty() ? std::string("the document") : "`" + where_ + "`") +
                    " must be an object, got " + std::string(type_name(object_)));
    }
}

// Gives the dotted name used in messages, such as "files.a/b.sha256"; at the top level it is the
// bare key.
std::string ObjectReader::field(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

bool ObjectReader::has(std::string_view key) const {
    return object_.contains(key);
}

// A member present as null is an error ("expected a value, got null"), so null never counts as
// absent here; nullable_string is the one accessor that reads null as absent.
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

// The accessors name the field only when they fail: a manifest has hundreds of thousands of
// fields, and building each name on success was most of the cost of reading one.

std::string ObjectReader::required_string(std::string_view key) const {
    const Json* value = member(key);
    if (value == nullptr) {
        fail_missing(field(key));
    }
    if (!value->is_string()) {
        fail_type(field(key), "a string", *value);
    }
    return value->get_ref<const std::string&>();
}

std::string ObjectReader::string_or(std::string_view key, std::string fallback) const {
    const Json* value = member(key);
    if (value == nullptr) {
        return fallback;
    }
    if (!value->is_string()) {
        fail_type(field(key), "a string", *value);
    }
    return value->get_ref<const std::string&>();
}

std::optional<std::string> ObjectReader::nullable_string(std::string_view key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) {
        return std::nullopt;
    }
    return as_string(*it, field(key));
}

// An unsigned value returns at once without building the field name; anything else goes to as_u64,
// which builds it only to report a failure.
std::uint64_t ObjectReader::required_u64(std::string_view key) const {
    const Json* value = member(key);
    if (value == nullptr) {
        fail_missing(field(key));
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    return as_u64(*value, field(key));
}

// Same checks as required_u64, but an absent key gives the fallback; a present null still throws
// through member.
std::uint64_t ObjectReader::u64_or(std::string_view key, std::uint64_t fallback) const {
    const Json* value = member(key);
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    return as_u64(*value, field(key));
}

std::int64_t ObjectReader::required_i64(std::string_view key) const {
    const Json* value = member(key);
    if (value == nullptr) {
        fail_missing(field(key));
    }
    return as_i64(*value, field(key));
}

// Like u64_or: a boolean returns directly, anything else goes to as_bool to report the type error.
bool ObjectReader::bool_or(std::string_view key, bool fallback) const {
    const Json* value = member(key);
    if (value == nullptr) {
        return fallback;
    }
    if (value->is_boolean()) {
        return value->get<bool>();
    }
    return as_bool(*value, field(key));
}

// The fallback is returned only when the key is absent; a present value that is not an array of
// strings throws.
std::vector<std::string> ObjectReader::string_array_or(std::string_view key,
                                                       std::vector<std::string> fallback) const {
    const Json* value = member(key);
    return value == nullptr ? fallback : as_string_array(*value, field(key));
}

} // namespace brimvale::json_read
