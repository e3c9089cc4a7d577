#pragma once

#include <filesystem>

#include "core/platform/handle.hpp"
#include "core/platform/result.hpp"

namespace brimvale::platform {

/// An exclusive lock on a file, held across processes until it is destroyed.
class FileLock {
    friend class Dir;

public:
    /// Takes the lock on `path`, created if needed, without waiting. Fails with `in_use` while
    /// another holder has it, and with the system's reason when the file cannot be opened.
    static Result<FileLock> try_acquire(const std::filesystem::path& path);

    FileLock() = default;

    bool is_held() const noexcept { return handle_.is_open(); }

private:
    explicit FileLock(Handle handle) : handle_(std::move(handle)) {}
    /// Closing the handle releases the lock.
    Handle handle_;
};

} // namespace brimvale::platform
