#pragma once

#include <memory>

#include "core/app/app_state.hpp"
#include "core/model/error.hpp"

namespace brimvale {

/// The start-up shared by the window and the headless launcher: the data directory, the working
/// directories, the settings (with the development-origin rule), the shared HTTP client and the
/// application state. Throws the LauncherError that the failure line reports.
std::unique_ptr<AppState> start_up();

/// "launcher could not start: {error}"
std::string startup_failure_line(const LauncherError& error);

} // namespace brimvale
