// The process's estimate of how far the server's clock is ahead of the local one
// (serverClockOffset, added by currentTimeMillis when the corrected time is asked for), measured
// with "TIME" at sign-in and then every 1800 s of logged-in run time by the clock-sync thread.
#pragma once

#include <cstdint>
#include <functional>

namespace nimbora {

class ConnectionPool;

// Milliseconds since 1970 UTC from the local clock, uncorrected.
using LocalMillisClock = std::function<std::int64_t()>;

// Three "TIME" samples on one connection leased from the process pool; each sample is the server
// time minus the local time taken right after its reply. When all three succeed, serverClockOffset
// becomes their sum divided by 3 (rounded toward zero) and the result is true. A failed sample, or
// an exception out of the exchange, leaves the offset as it was and gives false.
bool syncServerClock();
// The same with a connection from `pool` and local times from `localMillis`.
bool syncServerClock(ConnectionPool& pool, const LocalMillisClock& localMillis);

// Clears clockSyncStopRequested and runs clockSyncThreadMain on a detached thread, which ends by
// itself after the core stop (the shutdown flag or stopClockSync). The core start calls it once.
void startClockSyncThread();

// Waits for the login, then measures every 1800 one-second steps until the core stops.
void clockSyncThreadMain();

// What the clock-sync loop waits on, sleeps with and measures with; clockSyncThreadMain uses the
// login state, the shutdown flag, one-second sleeps and syncServerClock. The stop flag is always
// clockSyncStopRequested.
struct ClockSyncSteps {
    std::function<bool()> waitForLogin;  // waits at most 1 s; true once a user is logged in
    std::function<bool()> shuttingDown;
    std::function<void()> sleepOneSecond;
    std::function<bool()> measure;
};
inline constexpr std::uint32_t kClockSyncPeriodSeconds = 1800;
void runClockSyncLoop(const ClockSyncSteps& steps);

}  // namespace nimbora
