/*
 * Two one-way flags, logged in and shutdown requested, share one mutex and one condition variable.
 * A setter raises its flag under the lock and broadcasts after releasing it, so woken threads need
 * not queue behind the setter; a repeated call returns early without a broadcast.
 */
#include "core/runtime/LoginState.h"

#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/SafeSingleton.h"

namespace nimbora {

void LoginState::setLoggedIn() {
    {
        std::lock_guard lock(mutex_);
        if (loggedIn_) return;
        loggedIn_ = true;
    }
    changed_.notify_all();
}

void LoginState::shutdown() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (shutdownRequested_) return;
        shutdownRequested_ = true;
    }
    changed_.notify_all();
}

bool LoginState::waitForLogin(std::chrono::microseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Rounds toward zero: 1500 microseconds wait 1 ms, while 999 or a negative limit only read the
    // flag.
    const auto wholeMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    const auto clockRoom =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    const auto done = [this] { return loggedIn_ || shutdownRequested_; };
    std::unique_lock lock(mutex_);
    // Adding more than clockRoom to start would overflow the clock's signed count.
    if (wholeMilliseconds >= clockRoom) {
        changed_.wait(lock, done);  // beyond the clock's range: no limit
    } else if (wholeMilliseconds.count() > 0) {
        changed_.wait_until(lock, start + wholeMilliseconds, done);
    }
    return loggedIn_;
}

std::shared_ptr<GlobalShutdownListenerRegistration<LoginState>> loginStateRegistration() {
    static const auto registration = std::make_shared<GlobalShutdownListenerRegistration<LoginState>>(
        SafeSingleton<GlobalShutdownRegistry>::instance(), std::make_shared<LoginState>());
    return registration;
}

}  // namespace nimbora
