#pragma once

#include "app_state.hpp"
#include "plan.hpp"

namespace brimvale {

/// Fetches and verifies the client manifest of the selected channel, plans the update against
/// the install directory, and stores the manifest together with the plan as the checked release.
UpdatePlan check_update(AppState& state);

/// The client manifest's address for `settings`.
std::string client_manifest_url(const Settings& settings);

} // namespace brimvale
