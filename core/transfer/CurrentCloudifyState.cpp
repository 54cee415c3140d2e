/*
 * Setters change the guarded fields under the mutex, then broadcast after unlocking, so that woken
 * waiters can take it at once.
 */
#include "core/transfer/CurrentCloudifyState.h"

namespace nimbora {

std::int32_t CurrentCloudifyState::get() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void CurrentCloudifyState::set(std::int32_t state) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    changed_.notify_all();
}

void CurrentCloudifyState::waitWhile(std::int32_t state) const {
    std::unique_lock lock(mutex_);
    // A change away and back before this thread rechecks goes unnoticed, and the wait continues.
    changed_.wait(lock, [&] { return state_ != state || shut_; });
}

void CurrentCloudifyState::shutdown() noexcept {
    {
        std::lock_guard lock(mutex_);
        shut_ = true;
    }
    changed_.notify_all();
}

}  // namespace nimbora
