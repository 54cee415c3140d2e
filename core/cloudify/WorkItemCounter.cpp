/*
 * A mutex guards both the count and the shutdown flag, and one condition variable reports either
 * change; tokens move the count through their construction and destruction, so increments and
 * decrements pair up.
 */
#include "core/cloudify/WorkItemCounter.h"

#include <utility>

namespace nimbora {

void WorkItemCounter::increment() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void WorkItemCounter::decrement() {
    bool zero = false;
    {
        std::lock_guard lock(mutex_);
        zero = --count_ == 0;
    }
    // A waiter may return and drop its reference before this call; the calling token's own
    // reference keeps zero_ alive.
    if (zero) zero_.notify_all();
}

void WorkItemCounter::waitUntilZero() const {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return shut_ || count_ == 0; });
}

void WorkItemCounter::shutdown() noexcept {
    {
        std::lock_guard lock(mutex_);
        if (shut_) return;
        shut_ = true;
    }
    zero_.notify_all();
}

std::int32_t WorkItemCounter::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

WorkItemCounterRegistration::WorkItemCounterRegistration(std::shared_ptr<WorkItemCounter> counter)
    : counter_(std::move(counter)) {
    counter_->increment();
}

WorkItemCounterRegistration::~WorkItemCounterRegistration() {
    counter_->decrement();
}

}  // namespace nimbora
