/*
 * Raises an atomic flag to request the stop, without waiting for it.
 */
#include "core/runtime/ClockSync.h"

namespace nimbora {

std::atomic<bool> clockSyncStopRequested{false};

void stopClockSync() noexcept {
    clockSyncStopRequested.store(true);
}

}  // namespace nimbora
