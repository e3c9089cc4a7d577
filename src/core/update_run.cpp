#include "update_run.hpp"

#include "error.hpp"

namespace brimvale {

// The update run arrives with its own module; until then the command refuses.
void apply_update(AppState&, Host&) {
    throw LauncherError::message("updates are not available in this build");
}

} // namespace brimvale
