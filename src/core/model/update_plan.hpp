#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/manifest.hpp"

namespace brimvale {

/// One file to fetch: whole (no patch) or through a patch applied to the installed file.
struct PlanAction {
    ManifestFile file;
    std::optional<ManifestPatch> patch;

    bool is_patch() const { return patch.has_value(); }
    bool operator==(const PlanAction&) const = default;
};

/// What an update of the installed client would take.
struct UpdatePlan {
    std::string current_version;
    std::string target_version;
    bool up_to_date = false;
    std::vector<PlanAction> actions;
    std::uint64_t download_bytes = 0;
    std::uint64_t full_bytes = 0;
    std::vector<std::string> removed;
    std::string notes;

    bool operator==(const UpdatePlan&) const = default;
};

/// The release a client check found: its verified manifest and the plan made from it. They are
/// kept together and replaced in one step, so an update always installs the manifest its plan
/// was made for, however checks overlap. With them the settings the check ran under: the plan
/// holds only for that install directory, and the release only for that channel and backend.
struct CheckedRelease {
    Manifest manifest;
    UpdatePlan plan;
    std::filesystem::path install_dir;
    /// The channel the check asked for. The install state records it with the release's
    /// sequence: the settings may name another channel by the time the release is installed.
    std::string channel;
    /// The effective backend origin, as the settings hold it.
    std::string origin;
};

nlohmann::ordered_json to_json(const PlanAction& action);
nlohmann::ordered_json to_json(const UpdatePlan& plan);

} // namespace brimvale
