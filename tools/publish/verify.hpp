#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace brimvale::dist {

struct VerifyReport {
    std::size_t manifests = 0;
    std::size_t files = 0;
    std::size_t patches = 0;
    std::size_t compressed = 0;
    /// One line per defect, each naming what is wrong and where.
    std::vector<std::string> defects;
};

/// Checks a published tree the way launchers will meet it: every envelope's signature against
/// `public_key` (with the launcher's own verification), every manifest path (the launcher's
/// joining rules), and the size and digest of every file, compressed copy and patch the manifests
/// name in this tree; every patch is also applied to its source content, and every compressed
/// copy decompressed with the launcher's own bounds, and the result checked.
VerifyReport verify_tree(const std::filesystem::path& root, const std::string& public_key,
                         bool show_progress);

} // namespace brimvale::dist
