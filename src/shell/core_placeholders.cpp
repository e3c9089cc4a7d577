// Stand-ins for core functions whose modules are not part of this build yet (install state,
// path safety, planning, the HTTP client and the manifest fetch), so that the window links and
// runs on its own. Every definition is weak and this library comes after brimvale_core on the
// link line: a real definition in the core always takes precedence, and once the core defines
// them all, nothing of this file is linked at all.

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/install_state.hpp"
#include "core/plan.hpp"
#include "core/safe_join.hpp"

#define BRIMVALE_PLACEHOLDER __attribute__((weak))

namespace brimvale {

namespace {

LauncherError not_in_this_build() {
    return LauncherError::message("the update service is not available in this build");
}

} // namespace

BRIMVALE_PLACEHOLDER std::filesystem::path
install_state_file(const std::filesystem::path& install_dir) {
    return install_dir / ".brimvale-install.json";
}

BRIMVALE_PLACEHOLDER InstallState load_install_state(const std::filesystem::path&) {
    return {};
}

BRIMVALE_PLACEHOLDER std::filesystem::path safe_join(const std::filesystem::path&,
                                                     std::string_view) {
    throw not_in_this_build();
}

BRIMVALE_PLACEHOLDER nlohmann::ordered_json to_json(const UpdatePlan&) {
    throw not_in_this_build();
}

BRIMVALE_PLACEHOLDER UpdatePlan plan_update(const Manifest&, const std::filesystem::path&,
                                            const InstallState&, bool) {
    throw not_in_this_build();
}

BRIMVALE_PLACEHOLDER HttpClient::HttpClient(HttpLimits limits) : limits_(limits) {}

BRIMVALE_PLACEHOLDER std::string dist_url(const Settings&, std::string_view) {
    throw not_in_this_build();
}

BRIMVALE_PLACEHOLDER std::string encode_path_segment(std::string_view) {
    throw not_in_this_build();
}

BRIMVALE_PLACEHOLDER Manifest fetch_manifest(const HttpClient&, const std::string&) {
    throw not_in_this_build();
}

} // namespace brimvale
