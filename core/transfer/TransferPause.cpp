/*
 * A pause is a loop of short sleeps towards a fixed deadline, with the stop test run before each
 * one.
 */
#include "core/transfer/TransferPause.h"

#include <algorithm>

#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/TimeUtils.h"

namespace nimbora {
namespace {

// How long a stop may go unnoticed inside a pause.
constexpr std::chrono::milliseconds kPauseSlice{50};

}  // namespace

bool stopRequested(const StopTest& stop) {
    return isShuttingDown() || (stop && stop());
}

bool pauseUnlessStopped(std::chrono::milliseconds duration, const StopTest& stop) {
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
        // Tested ahead of the deadline, so even a zero duration reports a stop that is already
        // set.
        if (stopRequested(stop)) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        sleepFor(std::min(left, kPauseSlice));
    }
}

}  // namespace nimbora
