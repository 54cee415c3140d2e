// Pauses of the block layer's retry loops that end early on a stop.
#pragma once

#include <chrono>
#include <functional>

namespace nimbora {

// A caller's stop condition (a cancelled folder, a stopped mirror); an empty one never stops.
using StopTest = std::function<bool()>;

// True when `stop` says stop or the core is shutting down.
bool stopRequested(const StopTest& stop);

// Sleeps `duration` in short slices, polling `stop` and the core's shutdown between them.
// False when it ended early because of a stop.
bool pauseUnlessStopped(std::chrono::milliseconds duration, const StopTest& stop);

}  // namespace nimbora
