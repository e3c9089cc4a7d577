/*
 * Builds the application state at start-up. It resolves the local data directory, creates the
 * working directories under it, loads the settings and applies the development-origin rule to
 * them, then gives the new state one shared HTTP client.
 */
#include "core/app/startup.hpp"

#include "core/build_config.hpp"
#include "core/model/error.hpp"
#include "core/model/paths.hpp"
#include "core/transfer/http.hpp"

namespace brimvale {

std::unique_ptr<AppState> start_up() {
    const auto data_dir = default_data_dir();
    if (!data_dir) {
        throw LauncherError::message("cannot determine the local application data directory");
    }
    ensure_working_dirs(*data_dir);
    Settings settings = load_settings(*data_dir);
    apply_development_origin_rule(settings, build::default_origin);
    auto client = std::make_shared<HttpClient>();
    return std::make_unique<AppState>(*data_dir, std::move(client), std::move(settings));
}

std::string startup_failure_line(const LauncherError& error) {
    return "launcher could not start: " + error.display() + "\n";
}

} // namespace brimvale
