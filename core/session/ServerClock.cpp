/*
 * Measures how far the server's clock is from the local one and repeats this from a detached
 * thread. startClockSyncThread() launches clockSyncThreadMain(), which hands the real waits,
 * sleeps and measurement to runClockSyncLoop(). The result is published through serverClockOffset,
 * while clockSyncStopRequested or the shutdown flag ends the thread.
 */
#include "core/session/ServerClock.h"

#include <chrono>
#include <exception>
#include <thread>

#include "core/runtime/ClockSync.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ConnectionPool.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"

namespace nimbora {
namespace {

constexpr int kSamples = 3;

}  // namespace

bool syncServerClock() {
    return syncServerClock(ConnectionPool::processPool(), [] { return currentTimeMillis(false); });
}

bool syncServerClock(ConnectionPool& pool, const LocalMillisClock& localMillis) {
    try {
        ServerConnectionLease lease(pool);
        ServerConnection* connection = lease.get();
        std::int64_t sum = 0;
        for (int sample = 0; sample < kSamples; ++sample) {
            std::int64_t serverTime = 0;
            if (!connection->getServerTime(serverTime)) return false;
            // Server time 10500 against local time 10000 gives +500. Samples of 500, 501 and 503
            // sum to 1504 and store 501.
            sum += serverTime - localMillis();
        }
        serverClockOffset.store(sum / kSamples);  // integer division rounds toward zero
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void startClockSyncThread() {
    // Cleared before the thread exists: done later, it could wipe out a stop requested in the
    // meantime.
    clockSyncStopRequested.store(false);
    std::thread(clockSyncThreadMain).detach();
}

void clockSyncThreadMain() {
    const auto loginState = loginStateRegistration()->get();
    runClockSyncLoop({
        [&loginState] { return loginState->waitForLogin(std::chrono::seconds(1)); },
        [] { return isShuttingDown(); },
        [] { sleepFor(std::chrono::milliseconds(1000)); },
        [] { return syncServerClock(); },
    });
}

void runClockSyncLoop(const ClockSyncSteps& steps) {
    // The core stop releases the login wait without a login: the loop then ends here.
    while (!steps.waitForLogin()) {
        if (steps.shuttingDown() || clockSyncStopRequested.load()) return;
    }
    if (steps.shuttingDown() || clockSyncStopRequested.load()) return;

    std::uint32_t seconds = 0;  // one-second steps since the last measurement
    for (;;) {
        if (steps.shuttingDown()) return;
        // The count rises before the sleep, so the first measurement comes after 1799 sleeps and
        // later ones after 1800 each. A failed measurement is not repeated before the next period.
        if (++seconds == kClockSyncPeriodSeconds) {
            seconds = 0;
            steps.measure();
        }
        steps.sleepOneSecond();
        if (clockSyncStopRequested.load()) return;
    }
}

}  // namespace nimbora
