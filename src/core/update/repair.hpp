#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/model/settings.hpp"

namespace brimvale {

/// What a repair of the install directory in force deletes. Whoever asks the player first shows
/// this, and the repair itself acts on the same decision, so the question and the deed agree.
struct RepairScope {
    enum class Extent {
        /// Nothing is installed there, and nothing is deleted.
        nothing,
        /// The channel's own directory in the launcher's data, the same directory however the
        /// settings spell or link it: it goes whole.
        whole_folder,
        /// A folder the player chose: only the files its install state tracks, then that state.
        tracked_files,
    };

    Extent extent = Extent::nothing;
    std::filesystem::path install_dir;
    /// The version the install state records; empty when it records none.
    std::string version;
    /// For tracked_files: how many tracked files the repair deletes.
    std::size_t files = 0;

    bool operator==(const RepairScope&) const = default;
};

/// Looks at the install directory of `settings` without changing anything. Throws Message for an
/// install directory that is not a valid path, and Io when it is there but cannot be opened.
RepairScope describe_repair(const std::filesystem::path& data_dir, const Settings& settings);

/// Deletes what describe_repair names, following no link inside the install directory, under
/// the install directory's lock. A failure part-way throws Io naming the install directory;
/// what was deleted stays deleted.
void repair_install(const std::filesystem::path& data_dir, const Settings& settings);

} // namespace brimvale
