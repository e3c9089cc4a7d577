#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "host.hpp"

namespace brimvale {

/// Whether the backend publishes a launcher build that differs from the running one.
nlohmann::ordered_json check_launcher_update(AppState& state, Host& host);

/// Replaces the running executable with the checked launcher build, starts it and asks to exit.
void apply_launcher_update(AppState& state, Host& host);

/// Deletes the file a self-update may have left beside `executable`; never fails.
void remove_leftover_executable(const std::filesystem::path& executable);

} // namespace brimvale
