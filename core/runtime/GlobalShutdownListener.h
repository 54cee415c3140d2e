// Base of every object that must hear the core stop.
#pragma once

namespace nimbora {

// An object that can hold threads in a wait (a work queue, a folder's cloudify state, a job counter,
// the login state). Its shutdown wakes those waiters and makes it refuse further work.
class GlobalShutdownListener {
  public:
    virtual ~GlobalShutdownListener() = default;

    // Called by the registry at most once per registration: at the core stop, when the listener
    // leaves the registry, or at once when it registers after the stop. Implementations tolerate
    // repeated calls from any thread, may run with the registry's lock held, and never throw.
    virtual void shutdown() noexcept = 0;

  protected:
    GlobalShutdownListener() = default;
    GlobalShutdownListener(const GlobalShutdownListener&) = default;
    GlobalShutdownListener& operator=(const GlobalShutdownListener&) = default;
};

}  // namespace nimbora
