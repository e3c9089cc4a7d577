#include "shell/setup_step.hpp"

#include "core/platform/paths.hpp"
#include "core/update/self_update.hpp"

namespace brimvale::shell {

void run_setup_step() noexcept {
    // Without the executable's path there is nothing to tidy.
    if (const auto executable = platform::current_executable()) {
        remove_leftover_executable(*executable);
    }
}

} // namespace brimvale::shell
