#include "core/platform/paths.hpp"

namespace brimvale::platform {

std::string_view patch_tool_remedy() {
    // The applier is one of this project's own targets, built beside the launcher.
    return "build the hpatchz target before running";
}

} // namespace brimvale::platform
