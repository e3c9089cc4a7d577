/*
 * Finds files already present in other install folders that an update may reuse.
 * other_install_dirs gathers the candidate folders, and LocalCopies opens each one, loads its
 * install state and indexes the recorded files by SHA-256 digest. Each folder's Dir handle is kept
 * open, so find can later stat a candidate through it and accept the file only while its type,
 * size and mtime still match the record.
 */
#include "core/update/local_copies.hpp"

#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/safe_join.hpp"
#include "core/platform/text.hpp"
#include "core/platform/volume.hpp"

namespace brimvale {

namespace {

// Whether two paths reach one folder: by identity where both can be looked at, else by text.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Text is compared first, which needs no file system access and also matches folders that do
    // not exist; when either identity cannot be obtained, the folders count as different.
    if (a.lexically_normal() == b.lexically_normal()) {
        return true;
    }
    const auto a_id = platform::directory_id(a, true);
    const auto b_id = platform::directory_id(b, true);
    return a_id && b_id && *a_id == *b_id;
}

} // namespace

std::vector<std::filesystem::path> other_install_dirs(const std::filesystem::path& data_dir,
                                                      const Settings& settings,
                                                      const std::filesystem::path& install_dir) {
    std::vector<std::filesystem::path> found;
    const auto clients = data_dir / "client";
    if (const auto dir = platform::Dir::open(clients)) {
        if (const auto names = dir->list({})) {
            for (const auto& name : *names) {
                const auto rel = platform::path_from_utf8(name);
                const auto info = dir->stat(rel);
                if (info && info->type == platform::EntryType::directory) {
                    found.push_back(clients / rel);
                }
            }
        }
    }
    // The settings' folder is added only when it is valid and no client folder already reaches it,
    // so it is not listed twice.
    if (settings.install_dir && is_valid_install_dir(*settings.install_dir)) {
        bool listed = false;
        for (const auto& folder : found) {
            listed = listed || same_folder(folder, *settings.install_dir);
        }
        if (!listed) {
            found.push_back(*settings.install_dir);
        }
    }
    // Removal comes last, so the planned folder is dropped whether it came from the client listing
    // or from the settings.
    std::erase_if(found, [&](const std::filesystem::path& folder) {
        return same_folder(folder, install_dir);
    });
    return found;
}

LocalCopies::LocalCopies(const std::vector<std::filesystem::path>& install_dirs) {
    for (const auto& path : install_dirs) {
        auto dir = platform::Dir::open(path);
        if (!dir) {
            continue;
        }
        // Missing or damaged, the state is empty and offers nothing.
        const InstallState state = load_install_state(*dir);
        if (state.files.empty()) {
            continue;
        }
        // The position is taken before push_back, and candidates store this index rather than a
        // pointer, since installs_ may reallocate.
        const std::size_t install = installs_.size();
        installs_.push_back({path, std::move(*dir)});
        for (const auto& [file_path, tracked] : state.files) {
            // The state is only a file on disk: a path in it that would leave its folder or name
            // the launcher's own entries offers nothing.
            try {
                // The joined path is discarded: the call serves only as a check that throws.
                safe_join(path, file_path);
            } catch (const LauncherError&) {
                continue;
            }
            auto inside = inside_path(file_path);
            if (inside.empty() || is_launcher_entry(inside)) {
                continue;
            }
            // One digest may collect several candidates across installs; find tries them in
            // insertion order.
            by_digest_[tracked.sha256].push_back(
                {install, std::move(inside), tracked.size, tracked.mtime});
        }
    }
}

std::optional<LocalSource> LocalCopies::find(std::string_view sha256, std::uint64_t size) const {
    const auto found = by_digest_.find(std::string(sha256));
    if (found == by_digest_.end()) {
        return std::nullopt;
    }
    for (const Candidate& candidate : found->second) {
        // The cheap size filter runs before any stat.
        if (candidate.size != size) {
            continue;
        }
        const Install& install = installs_[candidate.install];
        const auto info = install.dir.stat(candidate.inside);
        if (info && info->type == platform::EntryType::regular && info->size == candidate.size &&
            info->mtime == candidate.mtime) {
            return LocalSource{install.path, candidate.inside};
        }
    }
    return std::nullopt;
}

} // namespace brimvale
