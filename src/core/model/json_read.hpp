#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Strict JSON reading shared by every record the launcher reads: settings, manifests, envelopes
// and the install state.
namespace brimvale::json_read {

using Json = nlohmann::json;

/// A document or a field that does not meet the record's rules. The text names the field.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Decides whether an object reached through `keys` (the member names from the root, "[]" for an
/// array element) may repeat a key, the later value winning. Everything else refuses repeats.
using DuplicatePolicy = std::function<bool(const std::vector<std::string>& keys)>;

/// Parses exactly one JSON value: no byte-order mark, only JSON white space around the value, and
/// no key given twice in one object (unless `duplicates` allows it there).
Json parse(std::string_view text, const DuplicatePolicy& duplicates = {});

/// Reads the members of one JSON object. Unknown members are left alone; every accessor checks
/// the exact JSON type and names the field on failure.
class ObjectReader {
public:
    /// `where` names the object in error texts ("" for the root, "files[2]" for an element).
    ObjectReader(const Json& value, std::string where);

    bool has(std::string_view key) const;

    std::string required_string(std::string_view key) const;
    std::string string_or(std::string_view key, std::string fallback) const;
    /// Absent or null gives nothing.
    std::optional<std::string> nullable_string(std::string_view key) const;

    std::uint64_t required_u64(std::string_view key) const;
    std::uint64_t u64_or(std::string_view key, std::uint64_t fallback) const;
    std::int64_t required_i64(std::string_view key) const;

    bool bool_or(std::string_view key, bool fallback) const;

    std::vector<std::string> string_array_or(std::string_view key,
                                             std::vector<std::string> fallback) const;

    /// The member itself, for nested records; refuses null.
    const Json* member(std::string_view key) const;
    /// Field name used in error texts ("files[2].size").
    std::string field(std::string_view key) const;

private:
    const Json& object_;
    std::string where_;
};

/// Type checks on a single value; `field` names it in the error text.
std::string as_string(const Json& value, const std::string& field);
std::uint64_t as_u64(const Json& value, const std::string& field);
std::int64_t as_i64(const Json& value, const std::string& field);
bool as_bool(const Json& value, const std::string& field);
std::vector<std::string> as_string_array(const Json& value, const std::string& field);

/// "field `name`" texts shared by the accessors.
[[noreturn]] void fail_type(const std::string& field, std::string_view expected, const Json& got);
[[noreturn]] void fail_missing(const std::string& field);

} // namespace brimvale::json_read
