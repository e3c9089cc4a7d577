#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/app/app_state.hpp"
#include "core/app/host.hpp"

namespace brimvale {

/// Whether the backend publishes a launcher build that differs from the running
/// one, decided by content (the running executable's SHA-256 against the
/// manifest's entry point). Stores the verified launcher manifest on success.
nlohmann::ordered_json check_launcher_update(AppState& state, Host& host);

/// Replaces the running executable with the checked launcher build, starts it
/// and asks to exit.
void apply_launcher_update(AppState& state, Host& host);

/// The name a self-update may leave the displaced executable under: the
/// extension replaced by "exe.old" (launcher.exe → launcher.exe.old,
/// brimvale-launcher → brimvale-launcher.exe.old).
std::filesystem::path leftover_executable(const std::filesystem::path& executable);

/// Deletes the leftover of an earlier self-update beside `executable`; never
/// fails.
void remove_leftover_executable(const std::filesystem::path& executable);

} // namespace brimvale
