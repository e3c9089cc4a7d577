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
    // Testing and setting the flag under one hold of the lock: two acquisitions cannot both win.
    std::lock_guard lock(state.busy_mutex_);
    const auto already_running = [] {
        return LauncherError::message("an update is already running");
    };
    if (state.busy_) {
        throw already_running();
    }
    // Another launcher process (a window beside the headless launcher, say) may be updating.
    // A lock file that cannot be opened does not stop the run: its own steps report the directory.
    auto process_lock =
        platform::FileLock::try_acquire(downloads_dir(state.data_dir_) / "update.lock");
    if (!process_lock && process_lock.error().reason == platform::Reason::in_use) {
        throw already_running();
    }
    state.busy_ = true;
    state.cancel_.store(false);
    return BusyGuard(&state, process_lock ? std::move(*process_lock) : platform::FileLock());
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
