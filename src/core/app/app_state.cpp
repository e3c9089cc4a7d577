#include "core/app/app_state.hpp"

#include "core/model/error.hpp"
#include "core/model/paths.hpp"
#include "core/platform/lock.hpp"
#include "core/transfer/http.hpp"

namespace brimvale {

AppState::AppState(std::filesystem::path data_dir, std::shared_ptr<HttpClient> client,
                   Settings settings)
    : data_dir_(std::move(data_dir)), client_(std::move(client)), settings_(std::move(settings)) {}

bool AppState::busy() const {
    std::lock_guard lock(busy_mutex_);
    return busy_;
}

BusyGuard BusyGuard::acquire(AppState& state) {
    const auto downloads = downloads_dir(state.data_dir_);
    create_directories_or_throw(downloads);
    // Testing and setting the flag under one hold of the lock: two acquisitions cannot both win.
    std::lock_guard lock(state.busy_mutex_);
    const auto already_running = [] {
        return LauncherError::message("an update is already running");
    };
    if (state.busy_) {
        throw already_running();
    }
    // Another launcher process (a window beside the headless launcher, say) may be updating.
    // Without the lock nothing keeps it off the same files, so a lock file that cannot be opened
    // stops the run as surely as one held elsewhere.
    const auto lock_file = downloads / "update.lock";
    auto process_lock = platform::FileLock::try_acquire(lock_file);
    if (!process_lock) {
        if (process_lock.error().reason == platform::Reason::in_use) {
            throw already_running();
        }
        throw LauncherError::io(lock_file, process_lock.error().code);
    }
    state.busy_ = true;
    state.cancel_.store(false);
    return BusyGuard(&state, std::move(*process_lock));
}

BusyGuard::BusyGuard(BusyGuard&& other) noexcept
    : state_(other.state_), lock_(std::move(other.lock_)) {
    other.state_ = nullptr;
}

BusyGuard::~BusyGuard() {
    if (state_ != nullptr) {
        std::lock_guard lock(state_->busy_mutex_);
        state_->busy_ = false;
    }
}

} // namespace brimvale
