#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/model/manifest.hpp"
#include "history.hpp"
#include "tree.hpp"

// The release players are served now: the signed manifest at a kind and channel's address.
namespace brimvale::dist {

struct LiveRelease {
    /// The manifest at the address, verified with the tree's key; nothing when there is none or
    /// it does not verify.
    std::optional<Manifest> manifest;
    /// Set when an envelope is there but cannot be read or verified: no launcher accepts it.
    std::optional<std::string> warning;
};

/// Reads and verifies the envelope at the target's address with `public_key`.
LiveRelease read_live_release(const std::filesystem::path& root, const Target& target,
                              const std::string& public_key);

/// Whether the history records the live release (a record of its release id, with its content
/// and a sequence not below its own); the problem in words when it does not.
std::optional<std::string> unrecorded_live_release(const std::filesystem::path& root,
                                                   const Target& target, const LiveRelease& live,
                                                   const History& history);

} // namespace brimvale::dist
