// Blocking work queue for any number of producers and consumers, bounded by its policy and
// stopped by shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/GlobalShutdownListener.h"
#include "core/runtime/WorkQueuePolicies.h"

namespace nimbora {

// A is a policy of WorkQueuePolicies.h, bounded through WorkQueueAdapter_MaxCapacity or not.
// Every operation takes the queue's mutex itself; none may be called with it held.
// Waiters are woken after the mutex is released: one consumer per push, one producer per pop,
// all of both kinds at shutdown.
template <class A>
class ConcurrentWorkQueue : public GlobalShutdownListener {
  public:
    using Policy = A;
    using Item = typename A::Item;

    ConcurrentWorkQueue() = default;
    ConcurrentWorkQueue(const ConcurrentWorkQueue&) = delete;
    ConcurrentWorkQueue& operator=(const ConcurrentWorkQueue&) = delete;

    // push(item), push(item, priority) or push(item, key), as the policy takes items. Blocks while
    // the queue is full. False, with the item not queued, once the queue is shut down.
    // An allocation failure propagates with the queue unchanged.
    template <class... Args>
    bool push(Item item, Args&&... args) requires requires(A& policy, Item i, Args&&... a) {
        policy.add(std::move(i), std::forward<Args>(a)...);
    }
    {
        bool consumerCanTake = false;
        {
            std::unique_lock lock(mutex_);
            notFull_.wait(lock, [this] { return shutDown_ || !policy_.full(); });
            if (shutDown_) return false;
            policy_.add(std::move(item), std::forward<Args>(args)...);
            consumerCanTake = policy_.canTake();
        }
        if (consumerCanTake) notEmpty_.notify_one();
        return true;
    }

    // Pushes without waiting: false, with the item not queued, when the queue is full or shut down.
    // For producers that must never block on a consumer (a watch thread queueing window refreshes).
    bool tryPush(Item item) requires requires(A& policy, Item i) { policy.add(std::move(i)); }
    {
        bool consumerCanTake = false;
        {
            std::lock_guard lock(mutex_);
            if (shutDown_ || policy_.full()) return false;
            policy_.add(std::move(item));
            consumerCanTake = policy_.canTake();
        }
        if (consumerCanTake) notEmpty_.notify_one();
        return true;
    }

    // Appends every item of `items` in order under one lock, so that a consumer never sees part of
    // the batch without the rest (unless a bounded queue had to wait for room in between, which
    // releases the lock). False once the queue is shut down; the items not queued by then are
    // dropped. `items` is left empty.
    bool pushAll(std::vector<Item>& items) requires requires(A& policy, Item i) { policy.add(std::move(i)); }
    {
        bool all = true;
        std::size_t queued = 0;
        {
            std::unique_lock lock(mutex_);
            for (Item& item : items) {
                notFull_.wait(lock, [this] { return shutDown_ || !policy_.full(); });
                if (shutDown_) {
                    all = false;
                    break;
                }
                policy_.add(std::move(item));
                ++queued;
            }
        }
        items.clear();
        if (queued > 1) {
            notEmpty_.notify_all();
        } else if (queued == 1) {
            notEmpty_.notify_one();
        }
        return all;
    }

    // Blocks until an item can be taken or the queue is shut down. True with the item in `out`;
    // false with `out` untouched. Once shut down, fails at once when `failOnShutdown` is set
    // (every consumer of the core passes true); otherwise drains what can still be taken.
    bool pop(Item& out, bool failOnShutdown) {
        {
            std::unique_lock lock(mutex_);
            notEmpty_.wait(lock, [this] { return shutDown_ || policy_.canTake(); });
            if (shutDown_ && (failOnShutdown || !policy_.canTake())) return false;
            policy_.take(out);
        }
        notFull_.notify_one();
        return true;
    }

    // What popFor found.
    enum class TimedPop { kItem, kTimedOut, kShutDown };

    // pop(out, true) that waits at most `timeout`: kItem with the item in `out`; kTimedOut or
    // kShutDown with `out` untouched. For a consumer that must re-test a condition of its own
    // now and then (a cloudify job watching its folder's state).
    TimedPop popFor(Item& out, std::chrono::milliseconds timeout) {
        {
            std::unique_lock lock(mutex_);
            if (!notEmpty_.wait_for(lock, timeout, [this] { return shutDown_ || policy_.canTake(); })) {
                return TimedPop::kTimedOut;
            }
            if (shutDown_) return TimedPop::kShutDown;
            policy_.take(out);
        }
        notFull_.notify_one();
        return TimedPop::kItem;
    }

    // Items queued (in all keys for the round-robin policy).
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return policy_.count();
    }

    // Once: refuses every later push (and pop, for consumers that fail on shutdown) and wakes every
    // waiting producer and consumer. Items still queued stay until the queue is destroyed.
    void shutdown() noexcept override {
        {
            std::lock_guard lock(mutex_);
            if (shutDown_) return;
            shutDown_ = true;
        }
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

    // Round-robin queues only.

    // Pauses a key; its items stay queued but are not served. Wakes nobody.
    void blockKey(const std::string& key) requires requires(A& policy, const std::string& k) {
        policy.blockKey(k);
    }
    {
        std::lock_guard lock(mutex_);
        policy_.blockKey(key);
    }

    // Resumes a key and wakes every consumer when something can be taken.
    void unblockKey(const std::string& key) requires requires(A& policy, const std::string& k) {
        policy.unblockKey(k);
    }
    {
        bool consumerCanTake = false;
        {
            std::lock_guard lock(mutex_);
            policy_.unblockKey(key);
            consumerCanTake = policy_.canTake();
        }
        if (consumerCanTake) notEmpty_.notify_all();
    }

    // Drops a key with all its items and wakes every producer when there is room.
    void removeKey(const std::string& key) requires requires(A& policy, const std::string& k) {
        policy.removeKey(k);
    }
    {
        bool room = false;
        {
            std::lock_guard lock(mutex_);
            policy_.removeKey(key);
            room = !policy_.full();
        }
        if (room) notFull_.notify_all();
    }

    // Items queued under the key; 0 when the key is absent.
    std::size_t keySize(const std::string& key) const requires
        requires(const A& policy, const std::string& k) {
        policy.keySize(k);
    }
    {
        std::lock_guard lock(mutex_);
        return policy_.keySize(key);
    }

  private:
    mutable std::mutex mutex_;
    A policy_;                          // guarded by mutex_
    std::condition_variable notEmpty_;  // with mutex_; consumers wait here
    std::condition_variable notFull_;   // with mutex_; producers wait here
    bool shutDown_ = false;             // guarded by mutex_; set once
};

// The core's queues, bounded to kWorkQueueCapacity items.
template <class T>
using BoundedFifoWorkQueue =
    ConcurrentWorkQueue<WorkQueueAdapter_MaxCapacity<WorkQueue_FIFO<T>, kWorkQueueCapacity>>;
template <class T>
using BoundedPriorityWorkQueue =
    ConcurrentWorkQueue<WorkQueueAdapter_MaxCapacity<WorkQueue_Priority<T>, kWorkQueueCapacity>>;
// Keyed by folder uuid in the core.
template <class T>
using BoundedRoundRobinWorkQueue = ConcurrentWorkQueue<
    WorkQueueAdapter_MaxCapacity<WorkQueue_RoundRobin<WorkQueue_FIFO<T>>, kWorkQueueCapacity>>;

}  // namespace nimbora
