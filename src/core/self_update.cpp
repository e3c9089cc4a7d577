#include "self_update.hpp"

#include "error.hpp"

namespace brimvale {

// The launcher's own update arrives with its release check; until then both commands refuse.
nlohmann::ordered_json check_launcher_update(AppState&, Host&) {
    throw LauncherError::message("launcher updates are not available in this build");
}

void apply_launcher_update(AppState&, Host&) {
    throw LauncherError::message("launcher updates are not available in this build");
}

void remove_leftover_executable(const std::filesystem::path&) {}

} // namespace brimvale
