#include "shell/setup_step.hpp"

#include <exception>

#include "core/platform/platform.hpp"
#include "core/update/self_update.hpp"

namespace brimvale::shell {

void run_setup_step() noexcept {
    try {
        remove_leftover_executable(platform::current_executable());
    } catch (const std::exception&) { // NOLINT(bugprone-empty-catch)
        // Without the executable's path there is nothing to tidy.
    }
}

} // namespace brimvale::shell
