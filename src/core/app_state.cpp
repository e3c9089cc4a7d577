/*
 * Holds the shared application state and the busy flag that lets only one long operation run at a
 * time. BusyGuard::acquire claims the flag and clears the cancel flag under busy_mutex_, and the
 * guard's destructor releases the flag when the operation returns or throws.
 */
#include "app_state.hpp"

#include "error.hpp"
#include "http.hpp"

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
    if (state.busy_) {
        throw LauncherError::message("an update is already running");
    }
    state.busy_ = true;
    state.cancel_.store(false);
    return BusyGuard(&state);
}

// The moved-from guard is emptied so that only one destructor clears the flag.
BusyGuard::BusyGuard(BusyGuard&& other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
}

BusyGuard::~BusyGuard() {
    if (state_ != nullptr) {
        std::lock_guard lock(state_->busy_mutex_);
        state_->busy_ = false;
    }
}

} // namespace brimvale
