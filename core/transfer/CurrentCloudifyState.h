// The cloudify state of one cloud folder: running, cancelled or paused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/runtime/GlobalShutdownListener.h"
#include "core/runtime/GlobalShutdownListenerRegistration.h"

namespace nimbora {

// Registered with the shutdown registry (CloudifyStateRegistration) for as long as its folder tree
// or a job or work item holds the registration. Cloudify threads read it between steps: they stop
// when it says cancelled and wait while it says paused. Once shut down (at the core stop, or when
// the last registration holder lets go) no wait blocks again, whatever the state says.
class CurrentCloudifyState final : public GlobalShutdownListener {
  public:
    static constexpr std::int32_t Created = 0;  // no cloudify has started on the folder
    static constexpr std::int32_t Running = 1;
    static constexpr std::int32_t Cancelled = 2;
    static constexpr std::int32_t Paused = 3;

    explicit CurrentCloudifyState(std::int32_t initialState) : state_(initialState) {}
    CurrentCloudifyState(const CurrentCloudifyState&) = delete;
    CurrentCloudifyState& operator=(const CurrentCloudifyState&) = delete;

    std::int32_t get() const;

    // Stores a state (one of the four above) and wakes every waiter.
    void set(std::int32_t state);

    // Blocks, without a time limit, while the state equals `state` and the object is not shut down.
    void waitWhile(std::int32_t state) const;

    // The pause toggle: under the state's lock turns Running into Paused or Paused into Running,
    // calling `onChange` with the new state while the lock is held (to block or unblock the folder's
    // key in the cloudify work queue), leaves any other state alone, then wakes every waiter.
    // Returns the state it leaves.
    template <class OnChange>
    std::int32_t togglePause(OnChange&& onChange) {
        std::int32_t now;
        {
            std::lock_guard lock(mutex_);
            if (state_ == Running || state_ == Paused) {
                const std::int32_t next = state_ == Running ? Paused : Running;
                onChange(next);
                state_ = next;
            }
            now = state_;
        }
        changed_.notify_all();
        return now;
    }

    // Ends every wait for good; the state itself is kept.
    void shutdown() noexcept override;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // with mutex_; broadcast after every change and at shutdown
    std::int32_t state_;                       // guarded by mutex_
    bool shut_ = false;                        // guarded by mutex_; set once
};

using CloudifyStateRegistration = GlobalShutdownListenerRegistration<CurrentCloudifyState>;

}  // namespace nimbora
