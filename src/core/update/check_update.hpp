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

/// Fetches and verifies the client manifest of the selected channel, checks it against the
/// channel and product asked for and the floor of accepted and installed releases, records it as
/// accepted and plans the update against the install directory. Returns the manifest with the
/// plan. A damaged record of accepted releases is rebuilt and reported once in a log event.
CheckedRelease check_update(const Workspace& workspace, const Settings& settings, EventSink& events,
                            const CheckOptions& options = {});

/// The client manifest's address for `settings`.
std::string client_manifest_url(const Settings& settings);

} // namespace brimvale
