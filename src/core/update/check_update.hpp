#pragma once

#include <string>

#include "core/model/settings.hpp"
#include "core/model/update_plan.hpp"
#include "core/update/operation.hpp"

namespace brimvale {

/// What one check may do beyond the settings.
struct CheckOptions {
    /// Hash every installed file for this check, whatever the settings' deep_verify says.
    bool deep_verify = false;
};

/// Fetches and verifies the client manifest of the selected channel, records it as accepted and
/// plans the update against the install directory. Returns the manifest with the plan.
CheckedRelease check_update(const Workspace& workspace, const Settings& settings,
                            const CheckOptions& options = {});

/// The client manifest's address for `settings`.
std::string client_manifest_url(const Settings& settings);

} // namespace brimvale
