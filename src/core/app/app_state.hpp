#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/model/manifest.hpp"
#include "core/model/settings.hpp"
#include "core/model/update_plan.hpp"
#include "core/platform/lock.hpp"

namespace brimvale {

class HttpClient;

/// A value shared between commands. The mutex is held only to copy or replace the value, never
/// across a wait.
template <typename T> class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    T copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void replace(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

/// The one record every command works on; it lives for the whole process.
class AppState {
public:
    AppState(std::filesystem::path data_dir, std::shared_ptr<HttpClient> client, Settings settings);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    /// The launcher's data directory; never changes.
    const std::filesystem::path& data_dir() const { return data_dir_; }
    /// The shared HTTP client for manifest requests; safe to use from several threads.
    HttpClient& client() const { return *client_; }

    /// A copy of the settings in force (the settings snapshot).
    Settings settings() const { return settings_.copy(); }
    void replace_settings(Settings settings) { settings_.replace(std::move(settings)); }

    /// The release the last client check found.
    Guarded<std::optional<CheckedRelease>> checked_release;
    /// The launcher manifest the last launcher check verified.
    Guarded<std::optional<Manifest>> launcher_manifest;

    /// Held while the file of accepted release sequences is read, changed and written.
    std::mutex accepted_releases_lock;

    /// Raised by cancel_update; a running update stops at its next check.
    void raise_cancel() { cancel_.store(true); }
    bool cancel_requested() const { return cancel_.load(); }
    const std::atomic<bool>& cancel_flag() const { return cancel_; }

    bool busy() const;

private:
    friend class BusyGuard;

    std::filesystem::path data_dir_;
    std::shared_ptr<HttpClient> client_;
    Guarded<Settings> settings_;

    mutable std::mutex busy_mutex_;
    bool busy_ = false;
    std::atomic<bool> cancel_{false};
};

/// Proof that its holder is the only update in progress, in this process and on this machine:
/// besides the busy flag it holds an exclusive lock on "update.lock" in the downloads directory,
/// so a second launcher process cannot run an update on the same files. Acquiring it lowers the
/// cancel flag; it is released when it goes out of scope.
class BusyGuard {
public:
    /// Throws Message "an update is already running" while another guard exists, and Io naming
    /// the lock file when it cannot be opened (a run never goes on without the lock).
    static BusyGuard acquire(AppState& state);

    BusyGuard(BusyGuard&& other) noexcept;
    BusyGuard& operator=(BusyGuard&&) = delete;
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard();

private:
    BusyGuard(AppState* state, platform::FileLock lock) : state_(state), lock_(std::move(lock)) {}
    AppState* state_;
    platform::FileLock lock_;
};

} // namespace brimvale
