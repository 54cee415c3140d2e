// Worker thread groups: one shared work queue per group, one detached thread per started worker.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/runtime/GlobalShutdownListenerRegistration.h"
#include "core/runtime/RunningWorkerCount.h"

namespace nimbora {

// Base of a group tag class G (CoreThreadGroups.h). The group object and its queue Q are created
// on first use and never destroyed. The queue is kept in a DummyShutdownListenerRegistration:
// it is not in the shutdown registry, the core stop shuts it down through G::shutdown.
// A tag class adds `static std::string name()`, the group's default thread name.
template <class Tag, class Q>
class ThreadGroup {
  public:
    using Queue = Q;

    struct Instance {
        std::recursive_mutex mutex;  // guards the creation of the queue
        std::shared_ptr<DummyShutdownListenerRegistration<Q>> registration;  // guarded by mutex
    };

    static Instance& instance() {
        static Instance* const group = new Instance();  // never destroyed: detached workers use it
        return *group;
    }

    // The group's queue, created on the first call.
    static std::shared_ptr<Q> queue() {
        Instance& group = instance();
        std::lock_guard lock(group.mutex);
        if (!group.registration) {
            group.registration = std::make_shared<DummyShutdownListenerRegistration<Q>>(
                nullptr /* not entered in the registry */, std::make_shared<Q>());
        }
        return group.registration->get();
    }

    // Shuts the group's queue down: every worker's pop then fails and its run body returns.
    static void shutdown() { queue()->shutdown(); }
};

// Base of every worker of group G. A worker carries a name, a flag its creator chooses and a
// shared pointer to the group's queue; once started, one thread runs its `run` body once and ends.
//
// An unstarted worker is a short-lived handle producers use to reach the queue. A started worker
// must outlive its thread (the core start allocates its workers and never destroys them); the
// thread is never joined, the core counts running workers instead.
template <class G>
class ThreadGroupThread {
  public:
    using Group = G;
    using Queue = typename G::Queue;
    using Item = typename Queue::Item;

    // An empty name takes the group's default. Creates the group's queue on first use; starts nothing.
    ThreadGroupThread(std::string name, int flag)
        : name_(name.empty() ? G::name() : std::move(name)), flag_(flag), queue_(G::queue()) {}

    // Detaches the thread when one was started.
    virtual ~ThreadGroupThread() {
        if (thread_.joinable()) thread_.detach();
    }

    ThreadGroupThread(const ThreadGroupThread&) = delete;
    ThreadGroupThread& operator=(const ThreadGroupThread&) = delete;

    // Starts the thread that runs `run`. False, with nothing started, when the system refuses
    // a new thread or the worker was started before. The worker counts as running from here on,
    // before its thread is scheduled, so that a core stop right after a start waits for it.
    bool start() {
        if (thread_.joinable()) return false;
        incrementRunningWorkerCount();
        running_.store(true);
        try {
            thread_ = std::thread(&ThreadGroupThread::threadMain, this);
            return true;
        } catch (const std::exception&) {
            running_.store(false);
            decrementRunningWorkerCount();
            return false;
        }
    }

    // True from a successful start until the run body has returned. Once it is false the
    // worker's thread no longer touches the object, which may then be destroyed.
    bool running() const { return running_.load(std::memory_order_acquire); }

    // Forward to the group queue's push and pop (ConcurrentWorkQueue.h).
    template <class... Args>
    bool push(Item item, Args&&... args) {
        return queue_->push(std::move(item), std::forward<Args>(args)...);
    }
    bool pop(Item& out, bool failOnShutdown) { return queue_->pop(out, failOnShutdown); }

    const std::string& name() const { return name_; }
    int flag() const { return flag_; }
    const std::shared_ptr<Queue>& queue() const { return queue_; }

  protected:
    // The worker's body, run once on its own thread. Must return when the group's queue is shut
    // down (pop fails) or isShuttingDown() is true. A standard exception that escapes it ends the
    // thread quietly.
    virtual void run() = 0;

  private:
    static void threadMain(ThreadGroupThread* worker) {
        const std::shared_ptr<Queue> queue = worker->queue_;  // the queue outlives the thread
        try {
            worker->run();
        } catch (const std::exception&) {
            // Ends this worker only; the rest of the group goes on.
        }
        worker->running_.store(false, std::memory_order_release);  // the thread's last use of it
        decrementRunningWorkerCount();                             // counted by start
    }

    std::thread thread_;  // empty until start
    std::atomic<bool> running_{false};
    std::string name_;
    int flag_;  // chosen by the creator; not interpreted here
    std::shared_ptr<Queue> queue_;
};

}  // namespace nimbora
