#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/manifest.hpp"

namespace brimvale {

/// A file with the content an action needs that another install folder on this machine holds
/// and vouches for in its install state.
struct LocalSource {
    /// That install folder, and the file's place in it (plain names, relative): the run reads it
    /// through the folder, following no link below it.
    std::filesystem::path install_dir;
    std::filesystem::path inside;

    std::filesystem::path path() const { return install_dir / inside; }
    bool operator==(const LocalSource&) const = default;
};

/// How an action gets its file.
enum class ActionKind {
    /// Downloaded whole.
    full,
    /// A patch downloaded and applied to the installed file.
    patch,
    /// Copied from another install folder; downloaded whole when that copy fails.
    local,
};

/// "full", "patch" or "local".
std::string_view action_kind_name(ActionKind kind);

/// One file to fetch: whole, through a patch applied to the installed file, or copied from
/// another install folder. At most one of `patch` and `local` is set.
struct PlanAction {
    ManifestFile file;
    std::optional<ManifestPatch> patch;
    std::optional<LocalSource> local{};

    bool is_patch() const { return patch.has_value(); }
    bool is_local() const { return local.has_value(); }
    ActionKind kind() const {
        return is_local() ? ActionKind::local : is_patch() ? ActionKind::patch : ActionKind::full;
    }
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
    /// What the release's files take on disk once installed.
    std::uint64_t disk_bytes = 0;
    /// Free space of the file system holding the install folder (or the nearest existing folder
    /// above it); nothing when it cannot be told.
    std::optional<std::uint64_t> free_bytes;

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
