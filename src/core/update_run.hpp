#pragma once

#include "app_state.hpp"
#include "host.hpp"

namespace brimvale {

/// Carries out the plan of the last check: downloads, patches, verifies and puts every file in
/// place, removes dropped files and records the new release. Events go through `host`.
void apply_update(AppState& state, Host& host);

} // namespace brimvale
