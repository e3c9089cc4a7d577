#include "shell/navigation.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace brimvale::shell {

bool is_page_uri(std::string_view uri) {
    return uri.starts_with("brimvale://app/");
}

bool opens_in_default_handler(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string scheme(uri.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::array<std::string_view, 4> allowed = {"http", "https", "mailto", "tel"};
    if (std::find(allowed.begin(), allowed.end(), scheme) == allowed.end()) {
        return false;
    }
    // A web address needs a host to go to.
    if (scheme == "http" || scheme == "https") {
        const auto rest = uri.substr(colon + 1);
        return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/';
    }
    // Mailto and tel need anything after the colon; "tel:" alone fails.
    return uri.size() > colon + 1;
}

} // namespace brimvale::shell
