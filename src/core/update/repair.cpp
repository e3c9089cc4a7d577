#include "core/update/repair.hpp"

#include <optional>

#include "core/model/error.hpp"
#include "core/model/install_dir.hpp"
#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/platform/dir.hpp"
#include "core/platform/text.hpp"

namespace brimvale {

namespace {

// Whether the file-system metadata of `path` can be read (following links).
bool has_metadata(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

// The scope with the install directory opened, for the repair to go on with.
struct Looked {
    RepairScope scope;
    platform::Dir dir;
};

Looked look(const std::filesystem::path& data_dir, const Settings& settings) {
    Looked looked;
    RepairScope& scope = looked.scope;
    scope.install_dir = install_dir_for(data_dir, settings);
    require_valid_install_dir(scope.install_dir);
    if (!has_metadata(scope.install_dir)) {
        return looked;
    }
    looked.dir = open_install_dir(scope.install_dir);
    if (is_default_install_dir(data_dir, settings)) {
        scope.extent = RepairScope::Extent::whole_folder;
        scope.version = load_install_state(scope.install_dir).version;
        return looked;
    }
    // Without a record of what the launcher installed, nothing of a chosen folder is touched.
    if (const auto record = looked.dir.stat(install_state_file_name);
        !record || record->type != platform::EntryType::regular) {
        return looked;
    }
    const InstallState installed = load_install_state(scope.install_dir);
    scope.extent = RepairScope::Extent::tracked_files;
    scope.version = installed.version;
    for (const auto& entry : installed.files) {
        scope.files += tracked_inside(scope.install_dir, entry.first) ? 1 : 0;
    }
    return looked;
}

// The first file at or below `rel` that another program holds so that it cannot be removed
// ("/"-separated, relative to the install directory), following no link. On Windows a repair
// that met one half-way would leave half an install behind; so it looks first. What cannot be
// looked at is left to the removal, which reports it.
std::optional<std::string> held_below(const platform::Dir& dir, const std::filesystem::path& rel) {
    const auto names = dir.list(rel);
    if (!names) {
        return std::nullopt;
    }
    for (const auto& name : *names) {
        const auto child = rel / platform::path_from_utf8(name);
        const auto info = dir.stat(child);
        if (!info) {
            continue;
        }
        if (info->type == platform::EntryType::directory) {
            if (auto held = held_below(dir, child)) {
                return held;
            }
        } else if (const auto held = dir.in_use(child); held && *held) {
            const std::u8string shown = child.generic_u8string();
            return std::string(shown.begin(), shown.end());
        }
    }
    return std::nullopt;
}

// The channel's own directory inside the launcher's data holds nothing but the game. It is
// removed through its parent, following no link inside it, while no update, from this data
// directory or another, may write there.
void remove_whole(const std::filesystem::path& data_dir, const Settings& settings,
                  const Looked& looked) {
    const auto& install_dir = looked.scope.install_dir;
    const platform::FileLock lock = lock_install_dir(looked.dir, install_dir);
    // Looked at through a Dir of its own, which lets go of the folders it opened before the
    // folder goes.
    if (const auto held = held_below(open_install_dir(install_dir), {})) {
        throw in_use_error(*held);
    }
    const auto own = default_install_dir(data_dir, settings.channel);
    const platform::Dir parent = open_install_dir(own.parent_path());
    if (const auto removed = parent.remove_tree(own.filename()); !removed) {
        throw LauncherError::io(install_dir, removed.error().code);
    }
}

// A folder the player chose may hold other things too: only what the launcher installed goes,
// then its record, then the directories this left empty. Nothing is deleted through a link: a
// tracked path below a linked folder is left alone.
void remove_tracked(const Looked& looked) {
    const auto& install_dir = looked.scope.install_dir;
    const platform::Dir& dir = looked.dir;
    const platform::FileLock lock = lock_install_dir(dir, install_dir);
    // Read again under the lock: an update may have finished since the look.
    const InstallState installed = load_install_state(install_dir);
    for (const auto& entry : installed.files) {
        const auto inside = tracked_inside(install_dir, entry.first);
        if (!inside) {
            continue;
        }
        if (const auto held = dir.in_use(*inside); held && *held) {
            throw in_use_error(entry.first);
        }
    }
    for (const auto& entry : installed.files) {
        const auto inside = tracked_inside(install_dir, entry.first);
        if (!inside) {
            continue;
        }
        if (const auto removed = dir.remove_file(*inside); !removed) {
            const platform::Reason reason = removed.error().reason;
            const bool beside_the_point = reason == platform::Reason::is_link ||
                                          reason == platform::Reason::not_directory ||
                                          reason == platform::Reason::is_directory;
            if (!beside_the_point) {
                throw LauncherError::io(install_dir, removed.error().code);
            }
            continue;
        }
        prune_emptied(dir, inside->parent_path());
    }
    for (const std::string_view own : {install_state_file_name, install_lock_file_name}) {
        if (const auto removed = dir.remove_file(own); !removed) {
            throw LauncherError::io(install_dir, removed.error().code);
        }
    }
}

} // namespace

RepairScope describe_repair(const std::filesystem::path& data_dir, const Settings& settings) {
    return look(data_dir, settings).scope;
}

void repair_install(const std::filesystem::path& data_dir, const Settings& settings) {
    const Looked looked = look(data_dir, settings);
    switch (looked.scope.extent) {
    case RepairScope::Extent::nothing:
        return;
    case RepairScope::Extent::whole_folder:
        remove_whole(data_dir, settings, looked);
        return;
    case RepairScope::Extent::tracked_files:
        remove_tracked(looked);
        return;
    }
}

} // namespace brimvale
