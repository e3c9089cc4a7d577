#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/manifest.hpp"
#include "core/model/settings.hpp"
#include "core/update/operation.hpp"

namespace brimvale {

/// Whether a different launcher build is published, and what switching to it costs.
struct LauncherUpdateInfo {
    /// The running executable's SHA-256 differs from the manifest's entry point.
    bool available = false;
    std::string current_version;
    std::string latest_version;
    /// 0 when nothing is available; else the patch that applies, or the whole entry point.
    std::uint64_t download_bytes = 0;
    std::string notes;

    bool operator==(const LauncherUpdateInfo&) const = default;
};

/// The object check_launcher_update answers with, keys in field order.
nlohmann::ordered_json to_json(const LauncherUpdateInfo& info);

/// What a launcher check found: the answer and the verified manifest.
struct LauncherCheck {
    LauncherUpdateInfo info;
    Manifest manifest;
};

/// Whether the backend publishes a launcher build that differs from the running
/// one (`executable`), decided by content (its SHA-256 against the manifest's
/// entry point). The manifest must be the launcher's own release of this product on the
/// "stable" channel, not older than one accepted before; it is then recorded as accepted. A
/// damaged record of accepted releases is rebuilt and reported once in a log event.
LauncherCheck check_launcher_update(const Workspace& workspace, const Settings& settings,
                                    const std::filesystem::path& executable, EventSink& events);

/// Replaces the running executable with the launcher build of `manifest`,
/// downloaded into the data directory's cache and patched with the hpatchz found
/// in `resource_dir`. The caller holds the busy guard, then starts the new build
/// and exits.
void apply_launcher_update(const Manifest& manifest, const std::filesystem::path& data_dir,
                           const std::filesystem::path& resource_dir,
                           const std::filesystem::path& executable, const CancelToken& cancel,
                           EventSink& events);

/// The name a self-update may leave the displaced executable under: the
/// extension replaced by "exe.old" (launcher.exe → launcher.exe.old,
/// brimvale-launcher → brimvale-launcher.exe.old).
std::filesystem::path leftover_executable(const std::filesystem::path& executable);

/// Deletes the leftover of an earlier self-update beside `executable`; never
/// fails.
void remove_leftover_executable(const std::filesystem::path& executable);

} // namespace brimvale
