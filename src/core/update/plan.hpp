#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/install_state.hpp"
#include "core/model/manifest.hpp"
#include "core/model/update_plan.hpp"

namespace brimvale {

/// The first usable patch for `path` from `current_sha256`, or nothing.
std::optional<ManifestPatch>
find_patch(const std::map<std::string, std::vector<ManifestPatch>>& patches,
           const std::string& path, const std::string& current_sha256);

/// Compares a verified manifest with the install directory and its state. Reads only metadata
/// for files whose size and time match the state, unless `deep_verify`.
UpdatePlan plan_update(const Manifest& manifest, const std::filesystem::path& install_dir,
                       const InstallState& state, bool deep_verify);

} // namespace brimvale
