// The core's clock in milliseconds, with the optional server-clock offset, and sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nimbora {

// Server time minus local time in milliseconds; 0 until the server clock is first measured.
// Written whole by the server-clock synchronisation, read whole by currentTimeMillis.
extern std::atomic<std::int64_t> serverClockOffset;

// Milliseconds since 1970-01-01 00:00:00 UTC (truncated), plus serverClockOffset when asked.
std::int64_t currentTimeMillis(bool withServerOffset);

// Blocks the calling thread for `duration` truncated to whole milliseconds (negative: no wait).
// Returns early, and returns at once from then on, after interruptSleeps.
void sleepFor(std::chrono::microseconds duration);

// Ends every sleepFor in progress and makes later ones return at once; called when the core stops.
void interruptSleeps();

}  // namespace nimbora
