#pragma once

#include <optional>
#include <string_view>

#include "core/model/manifest.hpp"

namespace brimvale {

/// The manifest in `bytes` read in one pass, without building a JSON document, when the text is
/// plain: every member is one the launcher knows or a scalar, no key repeats, and every value
/// has the type and form its field asks for. Anything else gives nothing, and the general reader
/// then accepts the text or refuses it with its own words; whatever this gives, the general
/// reader gives too. Sizes are not yet checked against each other (parse_manifest does that).
std::optional<Manifest> read_plain_manifest(std::string_view bytes);

} // namespace brimvale
