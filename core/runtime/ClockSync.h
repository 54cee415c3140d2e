// Stop flag of the server-clock thread, which polls it once a second instead of being a listener.
#pragma once

#include <atomic>

namespace nimbora {

// False at program start. The clock thread's start clears it; only stopClockSync sets it.
extern std::atomic<bool> clockSyncStopRequested;

// Asks the clock thread to end; it notices within about a second. Called once by the core stop.
void stopClockSync() noexcept;

}  // namespace nimbora
