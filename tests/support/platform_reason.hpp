#pragma once

#include <optional>
#include <ostream>

#include "core/platform/result.hpp"

namespace brimvale::platform {

// Test output names a reason ("not_found") rather than printing its number.
inline void PrintTo(Reason reason, std::ostream* out) {
    *out << reason_name(reason);
}

} // namespace brimvale::platform

namespace brimvale::test {

/// The reason `result` failed for; nothing when it succeeded, so a test compares without first
/// asserting the failure.
template <class T>
std::optional<platform::Reason> failure_reason(const platform::Result<T>& result) {
    if (result) {
        return std::nullopt;
    }
    return result.error().reason;
}

} // namespace brimvale::test
