// Counts a cloudify job's work items in flight: the walker gives every item it queues a token
// (WorkItemCounterRegistration), the token goes when a worker has finished with the item or a
// cancel dropped it, and the job waits for the count to reach 0 before it ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/runtime/GlobalShutdownListener.h"
#include "core/runtime/GlobalShutdownListenerRegistration.h"

namespace nimbora {

class WorkItemCounter final : public GlobalShutdownListener {
  public:
    WorkItemCounter() = default;
    WorkItemCounter(const WorkItemCounter&) = delete;
    WorkItemCounter& operator=(const WorkItemCounter&) = delete;

    void increment();
    // Wakes the waiters when the count reaches 0.
    void decrement();
    // Blocks, without a time limit, until the count is 0 or the counter is shut down.
    void waitUntilZero() const;
    // Ends every wait for good; later waits return at once.
    void shutdown() noexcept override;

    std::int32_t count() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable zero_;  // with mutex_
    std::int32_t count_ = 0;                // guarded by mutex_
    bool shut_ = false;                     // guarded by mutex_
};

using WorkItemCounterShutdownRegistration = GlobalShutdownListenerRegistration<WorkItemCounter>;

// One item's token: made, it counts the item; destroyed, it lets the item go.
class WorkItemCounterRegistration {
  public:
    explicit WorkItemCounterRegistration(std::shared_ptr<WorkItemCounter> counter);
    ~WorkItemCounterRegistration();
    WorkItemCounterRegistration(const WorkItemCounterRegistration&) = delete;
    WorkItemCounterRegistration& operator=(const WorkItemCounterRegistration&) = delete;

  private:
    std::shared_ptr<WorkItemCounter> counter_;
};

}  // namespace nimbora
