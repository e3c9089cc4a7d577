#pragma once

#include <cstdint>

#include "core/platform/result.hpp"

namespace brimvale::platform {

/// Owns one open object of the operating system (a file descriptor on POSIX, a HANDLE on
/// Windows) and closes it when destroyed. What the value means is known only to the system's
/// half of the platform layer, which alone creates handles and passes their value to the system.
class Handle {
public:
    /// The value of no open object.
    static constexpr std::intptr_t invalid = -1;

    Handle() = default;
    explicit Handle(std::intptr_t native) noexcept : native_(native) {}
    Handle(Handle&& other) noexcept : native_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    bool is_open() const noexcept { return native_ != invalid; }
    std::intptr_t native() const noexcept { return native_; }
    /// Gives up ownership without closing.
    std::intptr_t release() noexcept {
        const std::intptr_t native = native_;
        native_ = invalid;
        return native;
    }
    /// Closes now (nothing when not open), reporting an error that a deferred write surfaces
    /// only here.
    Result<void> close() noexcept;

private:
    std::intptr_t native_ = invalid;
};

} // namespace brimvale::platform
