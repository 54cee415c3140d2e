// The process-wide registry that stops every shutdown listener in one sweep.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "core/runtime/GlobalShutdownListener.h"

namespace nimbora {

// The core's one registry is SafeSingleton<GlobalShutdownRegistry>::instance(), never destroyed.
// The core start creates it before any worker thread exists (see SafeSingleton.h on why).
// Other instances serve tests that need a registry of their own.
//
// A listener registered before the stop receives shutdown exactly once: from unregisterListener
// when it leaves first, else from shutdownAll. One registered after the stop receives it once,
// inside registerListener, and is not kept.
class GlobalShutdownRegistry {
  public:
    GlobalShutdownRegistry() = default;
    GlobalShutdownRegistry(const GlobalShutdownRegistry&) = delete;
    GlobalShutdownRegistry& operator=(const GlobalShutdownRegistry&) = delete;

    // Enters the listener; entries are identified by shared ownership, so a second registration
    // through the same owner keeps one entry. After the stop, shuts the listener down instead
    // (under the lock). A null listener is ignored. Allocation failures propagate, registry unchanged.
    void registerListener(const std::shared_ptr<GlobalShutdownListener>& listener);

    // Before the stop: removes the listener when present and shuts it down (under the lock).
    // After the stop: does nothing.
    void unregisterListener(const std::shared_ptr<GlobalShutdownListener>& listener);

    // Once: marks the registry stopping, takes every listener out and shuts each down outside
    // the lock, so a listener may wake threads that are entering or leaving the registry.
    // Later calls do nothing.
    void shutdownAll();

    // True once shutdownAll has begun; also true when the lock cannot be taken.
    bool isShuttingDown() const noexcept;

  private:
    using ListenerSet = std::set<std::shared_ptr<GlobalShutdownListener>, std::owner_less<>>;

    // Recursive: a listener's shutdown that runs under it may call the registry again.
    mutable std::recursive_mutex mutex_;
    std::atomic<bool> stopping_{false};  // set once under mutex_, never cleared; read without it
    ListenerSet listeners_;              // guarded by mutex_; ordered by ownership identity
};

// isShuttingDown of the process-wide registry; polled by the core's worker loops.
bool isShuttingDown() noexcept;

}  // namespace nimbora
