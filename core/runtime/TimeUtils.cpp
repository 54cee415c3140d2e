/*
 * Reads the system clock and puts threads to sleep on one shared condition variable, so that a
 * single interruptSleeps call wakes all sleepers and leaves its flag set for those that come
 * later.
 */
#include "core/runtime/TimeUtils.h"

#include <condition_variable>
#include <mutex>

namespace nimbora {

std::atomic<std::int64_t> serverClockOffset{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

namespace {

// Wakes sleepers once the core stops.
struct SleepInterruption {
    std::mutex mutex;
    std::condition_variable wake;
    bool interrupted = false;  // guarded by mutex
};

SleepInterruption& sleepInterruption() {
    static SleepInterruption instance;
    return instance;
}

}  // namespace

std::int64_t currentTimeMillis(bool withServerOffset) {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
    return withServerOffset ? millis + serverClockOffset.load() : millis;
}

void sleepFor(std::chrono::microseconds duration) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    // Truncation comes first: 999 microseconds become 0 and return here, while 1500 wait for 1
    // millisecond.
    if (millis.count() <= 0) return;
    SleepInterruption& state = sleepInterruption();
    std::unique_lock lock(state.mutex);
    // The predicate is tested before blocking and after each wake-up, so a flag already set ends
    // the call at once and a spurious wake-up does not.
    state.wake.wait_for(lock, millis, [&state] { return state.interrupted; });
}

void interruptSleeps() {
    SleepInterruption& state = sleepInterruption();
    {
        std::lock_guard lock(state.mutex);
        state.interrupted = true;
    }
    state.wake.notify_all();
}

}  // namespace nimbora
