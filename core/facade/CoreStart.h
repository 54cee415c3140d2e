// The core's start and stop: once per process each.
#pragma once

#include <chrono>
#include <functional>

namespace nimbora {

// Creates the program's folders and stores, installs the layers' hooks and starts the clock
// sync, the worker groups and the usage sender. True on the first call, false on every later one
// (also after a stop: there is no restart). The workers live for the process.
bool startCore();

// Shuts every shutdown-aware object down, wakes the threads that wait for a login, scores the
// block stores and ends the worker groups' queues, then waits one second and, while more than two
// workers still run, at most fifteen more. Always true; one stop per process: a concurrent caller
// waits for the first and later calls return at once.
bool stopCore();

// Moves the data folder of older versions (~/.nimbora) to the cache folder's place when only the
// former exists; across file systems it is copied next to the target and renamed into place.
// A failed move changes nothing and is not reported.
void moveLegacyDataFolder();

// The stop's pauses go through this function; tests count them. Returns the one it replaces
// (an empty function restores the real sleep).
using CoreSleep = std::function<void(std::chrono::milliseconds)>;
CoreSleep setCoreSleepForTesting(CoreSleep sleep);

}  // namespace nimbora
