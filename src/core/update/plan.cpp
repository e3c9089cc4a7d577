#include "core/update/plan.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/portable_names.hpp"
#include "core/model/safe_join.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/disk_space.hpp"
#include "core/platform/text.hpp"
#include "core/transfer/download.hpp"
#include "core/update/local_copies.hpp"

namespace brimvale {

bool is_usable_patch(const ManifestPatch& patch, std::string_view path,
                     std::string_view current_sha256, std::string_view target_sha256) {
    // A patch to any other content than the listed one could only fail its digest check after
    // it was downloaded and applied.
    return patch.path == path && patch.from_sha256 == current_sha256 &&
           patch.to_sha256 != current_sha256 && patch.to_sha256 == target_sha256;
}

std::optional<ManifestPatch> find_patch(const ManifestPatches& patches, const std::string& path,
                                        const std::string& current_sha256,
                                        const std::string& target_sha256) {
    for (const auto& [label, offered] : patches) {
        for (const auto& patch : offered) {
            if (is_usable_patch(patch, path, current_sha256, target_sha256)) {
                return patch;
            }
        }
    }
    return std::nullopt;
}

PatchIndex::PatchIndex(const ManifestPatches& patches) {
    for (const auto& [label, offered] : patches) {
        for (const auto& patch : offered) {
            by_path_[patch.path].push_back(&patch);
        }
    }
}

const ManifestPatch* PatchIndex::find(std::string_view path, std::string_view current_sha256,
                                      std::string_view target_sha256) const {
    const auto found = by_path_.find(path);
    if (found == by_path_.end()) {
        return nullptr;
    }
    for (const ManifestPatch* patch : found->second) {
        if (is_usable_patch(*patch, path, current_sha256, target_sha256)) {
            return patch;
        }
    }
    return nullptr;
}

namespace {

// On Windows a release must hold only names the system keeps as written and tells apart: else
// two paths would be one file, or a file could not be opened by the game. The publisher refuses
// such releases by the same rule; a hand-made manifest meets it here. Long names are left to the
// run, which writes its temporaries under short names where a long one would not fit.
void refuse_names_windows_cannot_hold(const Manifest& manifest) {
    for (const auto& issue : windows_name_issues(manifest.files)) {
        if (issue.problem != NameProblem::too_long) {
            throw LauncherError::message("manifest path cannot exist on Windows: " + issue.path);
        }
    }
}

} // namespace

UpdatePlan plan_update(const Manifest& manifest, const std::filesystem::path& install_dir,
                       const InstallState& state, bool deep_verify,
                       const OtherInstalls& other_installs, bool windows_names) {
    if (windows_names) {
        refuse_names_windows_cannot_hold(manifest);
    }
    UpdatePlan plan;
    plan.current_version = state.version;
    plan.target_version = manifest.version;
    plan.notes = manifest.notes;

    // The tracked entries in path order, with a hash index into them: a lookup per manifest file
    // then costs one hash instead of a walk down the tree, and the same index records which
    // tracked paths the manifest still lists.
    std::vector<const std::pair<const std::string, TrackedFile>*> tracked;
    tracked.reserve(state.files.size());
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(state.files.size());
    for (const auto& entry : state.files) {
        index.emplace(entry.first, tracked.size());
        tracked.push_back(&entry);
    }
    std::vector<bool> listed(tracked.size(), false);

    // Every look at the disk goes through the install directory without following a link below
    // it. A directory that cannot be opened (not there yet) holds nothing.
    const auto dir = platform::Dir::open(install_dir);
    std::optional<platform::FolderCursor> folders;
    if (dir) {
        folders.emplace(*dir);
    }
    std::unordered_set<std::string> locations;
    locations.reserve(manifest.files.size());

    const bool quick_check = !deep_verify && !state.files.empty();
    std::optional<PatchIndex> patches;
    std::optional<LocalCopies> local_copies;
    for (const auto& file : manifest.files) {
        plan.disk_bytes += file.size;
        const std::filesystem::path target = safe_join(install_dir, file.path);
        const std::filesystem::path inside = inside_path(file.path);
        // Two texts for one file (a.txt and ./a.txt) would be installed over each other, and the
        // digest recorded for one would describe the other's content.
        if (!locations.insert(platform::path_to_utf8(inside)).second) {
            throw LauncherError::message("manifest lists the same file twice: " + file.path);
        }
        const TrackedFile* entry = nullptr;
        if (const auto found = index.find(file.path); found != index.end()) {
            listed[found->second] = true;
            entry = &tracked[found->second]->second;
        }
        // The current digest: the tracked one when the quick check passes, else the file's own.
        // Only a regular file has one: anything else in its place (absent, a link, a folder, a
        // FIFO, a device, or a link or file where a folder on the way belongs) is not current
        // and gets a whole download, without being opened.
        std::string hashed;
        const std::string* current = nullptr;
        const auto info = folders ? folders->stat(inside) : platform::Result(platform::EntryInfo{});
        if (info && info->type == platform::EntryType::regular) {
            if (quick_check && entry != nullptr && entry->size == info->size &&
                entry->mtime == info->mtime) {
                current = &entry->sha256;
            } else if (auto opened = dir->open_regular(inside)) {
                hashed = hash_file(*opened, target);
                current = &hashed;
            } else if (opened.error().reason != platform::Reason::is_link &&
                       opened.error().reason != platform::Reason::not_regular) {
                // A link or an odd entry that took the file's place since it was looked at is
                // not current; anything else keeps the file from being judged.
                throw LauncherError::io(target, opened.error().code);
            }
            if (current != nullptr && *current == file.sha256) {
                continue;
            }
        }
        plan.full_bytes += file.size;
        // A copy on this machine costs no download at all. The other installs' states are read
        // at the first file to fetch, once per check.
        if (other_installs) {
            if (!local_copies) {
                local_copies.emplace(other_installs());
            }
            if (auto source = local_copies->find(file.sha256, file.size)) {
                plan.actions.push_back(PlanAction{file, std::nullopt, std::move(source)});
                continue;
            }
        }
        std::optional<ManifestPatch> patch;
        if (current != nullptr) {
            // Indexed at the first file that needs it, once per check: a check of an install that
            // is current never pays for it.
            if (!patches) {
                patches.emplace(manifest.patches);
            }
            if (const ManifestPatch* found = patches->find(file.path, *current, file.sha256)) {
                patch = *found;
            }
        }
        // A whole file comes in its compressed form where the launcher can use one.
        plan.download_bytes += patch ? patch->size : whole_download_size(file);
        plan.actions.push_back(PlanAction{file, std::move(patch)});
    }

    // std::map orders std::string keys with char_traits<char>, which compares as unsigned bytes,
    // so walking the tracked entries in order yields the byte-wise ascending order.
    for (std::size_t i = 0; i < tracked.size(); ++i) {
        if (!listed[i]) {
            plan.removed.push_back(tracked[i]->first);
        }
    }
    plan.up_to_date = plan.actions.empty() && plan.removed.empty();
    plan.free_bytes = platform::free_space(install_dir);
    return plan;
}

} // namespace brimvale
