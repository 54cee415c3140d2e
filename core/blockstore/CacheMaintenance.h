// The one maintenance thread of a block store, which runs the store's cache functions in the order
// they were asked for. A function asked for while the same one is still waiting to run is not
// queued twice: it would find the same state when it ran.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/blockstore/CacheFunction.h"
#include "core/runtime/GlobalShutdownListener.h"
#include "core/runtime/GlobalShutdownListenerRegistration.h"

namespace nimbora {

class CacheMaintenance {
  public:
    using Body = std::function<void(CacheFunction)>;

    // `body` runs each function on the thread; whatever it reaches must outlive this object. The
    // thread starts with the first request and stops when this object is destroyed or the core
    // stops, whichever comes first; a function already running is finished first.
    explicit CacheMaintenance(Body body);
    ~CacheMaintenance();

    CacheMaintenance(const CacheMaintenance&) = delete;
    CacheMaintenance& operator=(const CacheMaintenance&) = delete;

    // Queues `function` unless it is queued already; ignored once stopped.
    void request(CacheFunction function);

    // Blocks until nothing is queued or running, or the thread has stopped.
    void waitUntilIdle();

    // Refuses further requests, lets a running function finish and joins the thread.
    void stop();

    // After the core stop (which stops the thread's loop): joins the thread unless a function still
    // runs on it, without waiting for one. True when no thread is left.
    bool joinIfStopped();

  private:
    // Shared with the thread and the shutdown registry, which may outlive neither.
    struct State : GlobalShutdownListener {
        void shutdown() noexcept override;

        std::mutex mutex;
        std::condition_variable wake;       // work queued, or stopping
        std::condition_variable idle;       // queue empty and nothing running
        std::deque<CacheFunction> pending;  // guarded by mutex
        bool running = false;               // guarded by mutex: a function is being run
        bool stopping = false;              // guarded by mutex
    };

    static void threadMain(const std::shared_ptr<State>& state, const Body& body);

    const Body body_;
    const std::shared_ptr<State> state_;
    std::mutex startMutex_;
    std::unique_ptr<GlobalShutdownListenerRegistration<State>> registration_;  // guarded by startMutex_
    std::thread thread_;                                                       // guarded by startMutex_
};

}  // namespace nimbora
