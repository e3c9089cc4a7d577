#pragma once

#include "core/app/app_state.hpp"
#include "core/update/plan.hpp"

namespace brimvale {

/// What one check may do beyond the settings.
struct CheckOptions {
    /// Hash every installed file for this check, whatever the settings' deep_verify says.
    bool deep_verify = false;
};

/// Fetches and verifies the client manifest of the selected channel, plans the update against
/// the install directory, and stores the manifest together with the plan as the checked release.
UpdatePlan check_update(AppState& state, const CheckOptions& options = {});

/// The client manifest's address for `settings`.
std::string client_manifest_url(const Settings& settings);

} // namespace brimvale
