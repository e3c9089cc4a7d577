#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/platform/lock.hpp"

// One browser shell per data folder. The running one holds a lock in the folder and leaves its
// address (token included) beside it, readable by the player alone; a second start finds the lock
// held and sends the player's browser to that address instead of serving a page of its own.
namespace brimvale::shell {

class ShellInstance {
public:
    /// Takes the data folder's shell lock: nothing when another launcher holds it. Throws
    /// LauncherError when the lock file cannot be opened.
    static std::optional<ShellInstance> claim(const std::filesystem::path& data_dir);

    /// Leaves `url` for later starts. Throws LauncherError when it cannot be written.
    void publish(const std::string& url) const;

    /// Removes the address; the lock goes with the object.
    void withdraw() const noexcept;

private:
    ShellInstance(std::filesystem::path data_dir, platform::FileLock lock)
        : data_dir_(std::move(data_dir)), lock_(std::move(lock)) {}

    std::filesystem::path data_dir_;
    platform::FileLock lock_;
};

/// The address the running instance left in `data_dir`, waiting up to a few seconds for one
/// that has just taken the lock to write it; nothing when none appears.
std::optional<std::string> running_instance_url(const std::filesystem::path& data_dir);

} // namespace brimvale::shell
