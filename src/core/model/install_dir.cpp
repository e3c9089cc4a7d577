#include "core/model/install_dir.hpp"

#include "core/model/install_state.hpp"
#include "core/model/paths.hpp"
#include "core/model/text.hpp"
#include "core/platform/text.hpp"
#include "core/platform/volume.hpp"

namespace brimvale {

std::filesystem::path inside_path(std::string_view manifest_path) {
    std::filesystem::path inside;
    while (!manifest_path.empty()) {
        const auto slash = manifest_path.find('/');
        const std::string_view segment = manifest_path.substr(0, slash);
        if (!segment.empty() && segment != ".") {
            inside /= platform::path_from_utf8(segment);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        manifest_path.remove_prefix(slash + 1);
    }
    return inside;
}

LauncherError beneath_error(const std::filesystem::path& install_dir,
                            const platform::Error& error) {
    const auto where = error.path.empty() ? install_dir : install_dir / error.path;
    if (error.reason == platform::Reason::is_link) {
        return LauncherError::io(display_text(where), "is a symbolic link");
    }
    if (error.reason == platform::Reason::not_regular) {
        return LauncherError::io(display_text(where), "is not a regular file");
    }
    return LauncherError::io(where, error.code);
}

platform::Dir open_install_dir(const std::filesystem::path& install_dir) {
    auto dir = platform::Dir::open(install_dir);
    if (!dir) {
        throw LauncherError::io(install_dir, dir.error().code);
    }
    return std::move(*dir);
}

platform::FileLock lock_install_dir(const platform::Dir& dir,
                                    const std::filesystem::path& install_dir) {
    auto lock = dir.lock(install_lock_file_name);
    if (!lock) {
        if (lock.error().reason == platform::Reason::in_use) {
            throw LauncherError::message("an update is already running");
        }
        throw beneath_error(install_dir, lock.error());
    }
    return std::move(*lock);
}

void prune_emptied(const platform::Dir& dir, std::filesystem::path inside) {
    // Removing a directory fails, as intended, while it holds anything; a link is never removed
    // as a directory.
    while (!inside.empty() && dir.remove_dir(inside).has_value()) {
        inside = inside.parent_path();
    }
}

bool is_valid_install_dir(const std::filesystem::path& install_dir) {
    return install_dir.native().find(std::filesystem::path::value_type{}) ==
           std::filesystem::path::string_type::npos;
}

void require_valid_install_dir(const std::filesystem::path& install_dir) {
    if (!is_valid_install_dir(install_dir)) {
        throw LauncherError::message("the install directory is not a valid path: " +
                                     display_text(install_dir));
    }
}

bool is_default_install_dir(const std::filesystem::path& data_dir, const Settings& settings) {
    if (!is_valid_folder_name(settings.channel)) {
        return false;
    }
    const auto own = default_install_dir(data_dir, settings.channel);
    const auto own_id = platform::directory_id(own, false);
    if (!own_id) {
        return false;
    }
    if (!settings.install_dir) {
        return true;
    }
    if (!is_valid_install_dir(*settings.install_dir)) {
        return false;
    }
    const auto chosen_id = platform::directory_id(*settings.install_dir, true);
    return chosen_id && *chosen_id == *own_id;
}

} // namespace brimvale
