#include "safe_join.hpp"

#include <string>

#include "error.hpp"

namespace brimvale {

namespace {

using namespace std::string_view_literals;

// A segment that would mean something else on another system: a backslash is a separator on
// Windows, a colon names a drive, a stream or a scheme. A NUL byte cannot be part of a file
// name here at all: the system call would see the name cut short, so the file touched would
// not be the one the manifest names.
bool is_portable(std::string_view segment) {
    return segment.find_first_of("\\:\0"sv) == std::string_view::npos;
}

// Component-wise prefix test. A trailing separator of `base` shows up as an empty last
// component, which names nothing and is skipped.
bool starts_with_components(const std::filesystem::path& base, const std::filesystem::path& path) {
    auto inner = path.begin();
    for (const auto& component : base) {
        if (component.empty()) {
            continue;
        }
        if (inner == path.end() || *inner != component) {
            return false;
        }
        ++inner;
    }
    return true;
}

} // namespace

std::filesystem::path safe_join(const std::filesystem::path& install_dir,
                                std::string_view manifest_path) {
    if (manifest_path.empty()) {
        throw LauncherError::message("manifest contains an empty file path");
    }
    const auto escapes = [manifest_path] {
        return LauncherError::message("manifest path escapes the install directory: " +
                                      std::string(manifest_path));
    };
    std::filesystem::path result = install_dir;
    std::size_t start = 0;
    while (start <= manifest_path.size()) {
        std::size_t end = manifest_path.find('/', start);
        if (end == std::string_view::npos) {
            end = manifest_path.size();
        }
        const std::string_view segment = manifest_path.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == "."sv) {
            continue;
        }
        if (segment == ".."sv) {
            throw escapes();
        }
        if (!is_portable(segment)) {
            throw LauncherError::message("manifest path is not portable: " +
                                         std::string(manifest_path));
        }
        result /= segment;
    }
    // The rules above already keep the result inside; this guards against any later change to
    // them.
    if (!starts_with_components(install_dir, result)) {
        throw escapes();
    }
    return result;
}

} // namespace brimvale
