#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/install_state.hpp"
#include "core/platform/dir.hpp"
#include "core/update/operation.hpp"

namespace brimvale {

/// What a check of the installed files against the install state found.
struct VerifyReport {
    /// The version the install state records; nothing when it records none.
    std::optional<std::string> version;
    /// How many tracked files were found in their place and checked: hashed, or judged without
    /// reading (a size other than the recorded one, or no regular file there).
    std::uint64_t checked = 0;
    /// Tracked paths whose content differs from the recorded digest, or where something other
    /// than a regular file stands (a link, a FIFO, a folder), sorted byte-wise.
    std::vector<std::string> damaged;
    /// Tracked paths where nothing is, sorted byte-wise.
    std::vector<std::string> missing;

    bool operator==(const VerifyReport&) const = default;
};

/// {"version", "checked", "damaged", "missing"} in that order; version null when there is none.
nlohmann::ordered_json to_json(const VerifyReport& report);

/// Checks every file `installed` tracks in the opened install directory `dir` (`shown_as` names
/// it in errors), following no link and opening nothing but regular files. Progress events of
/// `phase` go to `events` as the files are hashed; a raised `cancel` stops it with Message
/// "cancelled". A file that cannot be read throws Io naming it.
VerifyReport verify_tracked(const platform::Dir& dir, const std::filesystem::path& shown_as,
                            const InstallState& installed, const CancelToken& cancel,
                            EventSink& events, std::string_view phase);

/// Checks the install in `install_dir` against its install state, without any network: the
/// empty report when nothing is installed there. Events have the phase "verify".
VerifyReport verify_install(const std::filesystem::path& install_dir, const CancelToken& cancel,
                            EventSink& events);

} // namespace brimvale
