/*
 * Splits a relative path into plain names and joins a prefix of them back. split_relative rejects
 * roots, ".." and names holding a separator, and drops empty and "." parts.
 */
#include <filesystem>
#include <vector>

#include "core/platform/common/internal.hpp"

namespace brimvale::platform::internal {

bool split_relative(const std::filesystem::path& rel,
                    std::vector<std::filesystem::path::string_type>& out) {
    if (rel.has_root_name() || rel.has_root_directory()) {
        return false;
    }
    static const std::filesystem::path dot(".");
    static const std::filesystem::path dot_dot("..");
    for (const auto& part : rel) {
        const auto& name = part.native();
        // An empty part comes from a trailing separator: "a/b/" gives "a" and "b".
        if (name.empty() || name == dot.native()) {
            continue;
        }
        // On false, `out` may already hold the names before the bad one; it is only ever appended
        // to.
        if (name == dot_dot.native() || name.find_first_of(name_separators) != name.npos) {
            return false;
        }
        out.push_back(name);
    }
    return true;
}

std::filesystem::path joined(const std::vector<std::filesystem::path::string_type>& names,
                             std::size_t count) {
    std::filesystem::path out;
    // `count` must not exceed names.size(). A count of 0 gives an empty path.
    for (std::size_t i = 0; i < count; ++i) {
        out /= names[i];
    }
    return out;
}

} // namespace brimvale::platform::internal
