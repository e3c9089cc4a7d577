#pragma once

#include <compare>
#include <string_view>

// The order of release versions, which a publish keeps: each new version of a channel sorts above
// the live one.
//
// A version of the form [v]N(.N)*[-PRE][+BUILD] (semantic versioning, with any number of numeric
// parts) is ordered as semantic versioning orders it: the numeric parts as numbers, a missing part
// counting as 0 (1.2 is 1.2.0); a version with a pre-release part below the same version without
// one, pre-release identifiers compared in turn (numeric ones as numbers and below alphanumeric
// ones, which compare as ASCII text, a shorter list below a longer one it begins); the build part
// ignored.
//
// Any other text is compared in natural order: cut into runs of digits and runs of other
// characters, compared run by run, digit runs as numbers (below any other run at the same place)
// and other runs as bytes; a text that is the beginning of another sorts below it.
//
// Two versions that compare equal (1.2 and 1.2.0, or 1.0.0+a and 1.0.0+b) are the same version
// for the order: a new one must sort strictly above.
namespace brimvale::dist {

std::strong_ordering compare_versions(std::string_view a, std::string_view b);

} // namespace brimvale::dist
