#include "core/model/safe_join.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/model/error.hpp"
#include "core/platform/text.hpp"

namespace brimvale {

namespace {

using namespace std::string_view_literals;
using NativeView = std::basic_string_view<std::filesystem::path::value_type>;

// A segment that would mean something else on another system: a backslash is a separator on
// Windows, a colon names a drive, a stream or a scheme. A NUL byte cannot be part of a file
// name here at all: the system call would see the name cut short, so the file touched would
// not be the one the manifest names.
bool is_portable(std::string_view segment) {
    return segment.find_first_of("\\:\0"sv) == std::string_view::npos;
}

bool is_separator(std::filesystem::path::value_type c) {
    return c == '/' || c == std::filesystem::path::preferred_separator;
}

// Walks the components of a native path text without allocating: a leading separator yields
// one empty view (the root), runs of separators count as one, and a trailing separator adds
// nothing.
class Components {
public:
    explicit Components(NativeView text) : rest_(text) {}

    std::optional<NativeView> next() {
        if (at_start_) {
            at_start_ = false;
            if (!rest_.empty() && is_separator(rest_.front())) {
                skip_separators();
                return NativeView();
            }
        }
        skip_separators();
        if (rest_.empty()) {
            return std::nullopt;
        }
        std::size_t end = 0;
        while (end < rest_.size() && !is_separator(rest_[end])) {
            ++end;
        }
        const NativeView component = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return component;
    }

private:
    void skip_separators() {
        while (!rest_.empty() && is_separator(rest_.front())) {
            rest_.remove_prefix(1);
        }
    }

    NativeView rest_;
    bool at_start_ = true;
};

// Component-wise prefix test, so "/games/x" is not taken to lie inside "/games/x2" nor the other
// way round, as a text prefix test would.
bool starts_with_components(const std::filesystem::path& base, const std::filesystem::path& path) {
    Components outer(base.native());
    Components inner(path.native());
    while (const auto component = outer.next()) {
        if (inner.next() != component) {
            return false;
        }
    }
    return true;
}

// `install_dir / relative`, built as one text where paths hold narrow text: the path type splits
// every path it builds into components, so composing the text first and parsing it once saves the
// copy of the install directory's components for every file of a manifest.
std::filesystem::path join(const std::filesystem::path& install_dir, std::string relative) {
    if (relative.empty()) {
        return install_dir;
    }
    if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
        const auto& base = install_dir.native();
        if (base.empty()) {
            return std::filesystem::path(std::move(relative));
        }
        std::filesystem::path::string_type text;
        text.reserve(base.size() + 1 + relative.size());
        text += base;
        if (!is_separator(base.back())) {
            text += std::filesystem::path::preferred_separator;
        }
        text.append(relative.begin(), relative.end());
        return std::filesystem::path(std::move(text));
    } else {
        return install_dir / platform::path_from_utf8(relative);
    }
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
    // The accepted segments, joined with the platform's own separator, so a path shown to the
    // player reads as the system writes it. Built as one text so the join costs one path
    // operation, not one per segment.
    std::string relative;
    relative.reserve(manifest_path.size());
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
        if (!relative.empty()) {
            relative += static_cast<char>(std::filesystem::path::preferred_separator);
        }
        relative += segment;
    }
    std::filesystem::path result = join(install_dir, std::move(relative));
    // The rules above already keep the result inside; this guards against any later change to
    // them.
    if (!starts_with_components(install_dir, result)) {
        throw escapes();
    }
    return result;
}

} // namespace brimvale
