#pragma once

#include <chrono>
#include <filesystem>

#include "core/platform/lock.hpp"

namespace brimvale::dist {

/// The lock file at the root of a tree that a publish holds for its whole run, so two publishes
/// never take the same sequence or write one envelope at once.
inline constexpr const char* tree_lock_name = ".brimvale-dist.lock";

/// An exclusive lock on a tree, held across processes until it is destroyed.
class TreeLock {
public:
    /// Creates the tree's folder when missing and takes the lock, waiting up to `wait` for
    /// another holder to let go (saying so once on standard error when it has to). Throws Failure
    /// "another publish holds {tree}" when the wait runs out, and naming the tree when the lock
    /// file cannot be opened.
    static TreeLock acquire(const std::filesystem::path& root, std::chrono::seconds wait);

private:
    explicit TreeLock(platform::FileLock lock) : lock_(std::move(lock)) {}

    platform::FileLock lock_;
};

} // namespace brimvale::dist
