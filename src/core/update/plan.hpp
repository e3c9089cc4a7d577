#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/install_state.hpp"
#include "core/model/manifest.hpp"
#include "core/model/update_plan.hpp"
#include "core/platform/paths.hpp"

namespace brimvale {

using ManifestPatches = std::map<std::string, std::vector<ManifestPatch>>;

/// Whether `patch` turns the file at `path` with the content `current_sha256` into the content
/// `target_sha256` the manifest lists for it.
bool is_usable_patch(const ManifestPatch& patch, std::string_view path,
                     std::string_view current_sha256, std::string_view target_sha256);

/// The first usable patch for `path` from `current_sha256` to `target_sha256`, or nothing: the
/// arrays in the order of their labels, each in array order. One search walks every patch; a
/// check of many files uses a PatchIndex.
std::optional<ManifestPatch> find_patch(const ManifestPatches& patches, const std::string& path,
                                        const std::string& current_sha256,
                                        const std::string& target_sha256);

/// The patches of a manifest grouped by path, each group in the order find_patch visits them, so
/// a search costs a lookup and a walk over the few patches of one path instead of over every
/// patch, and chooses what find_patch chooses. Refers to `patches`, which must outlive it.
class PatchIndex {
public:
    explicit PatchIndex(const ManifestPatches& patches);

    const ManifestPatch* find(std::string_view path, std::string_view current_sha256,
                              std::string_view target_sha256) const;

private:
    std::unordered_map<std::string_view, std::vector<const ManifestPatch*>> by_path_;
};

/// The install folders whose recorded files planning may copy instead of fetching them; asked
/// for at the first file that needs fetching, never for an install that is current.
using OtherInstalls = std::function<std::vector<std::filesystem::path>()>;

/// Compares a verified manifest with the install directory and its state. Reads only metadata
/// for files whose size and time match the state, unless `deep_verify`. A file to fetch that one
/// of `other_installs` holds, as its state records it, is copied from there (a local action)
/// rather than downloaded or patched. With `windows_names` (the rule of the system it runs on,
/// unless a test asks for Windows's elsewhere), a release holding a path Windows cannot hold as
/// written (windows_name_issues) is refused with "manifest path cannot exist on Windows: {path}",
/// naming the first.
UpdatePlan plan_update(const Manifest& manifest, const std::filesystem::path& install_dir,
                       const InstallState& state, bool deep_verify,
                       const OtherInstalls& other_installs = {},
                       bool windows_names = platform::names_follow_windows_rules());

} // namespace brimvale
