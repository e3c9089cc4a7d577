#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace brimvale::dist {

/// Rebuilds the release histories of a tree from what it publishes, under the tree's lock:
/// records that cannot be read are set aside (renamed to "{name}.damaged", never deleted), and
/// the live release of each kind and channel, read from its manifest signed by `public_key`, is
/// recorded again where the history lacks it. Returns one line per kind and channel saying
/// what was done.
std::vector<std::string> repair_history(const std::filesystem::path& root,
                                        const std::string& public_key, std::chrono::seconds wait);

} // namespace brimvale::dist
