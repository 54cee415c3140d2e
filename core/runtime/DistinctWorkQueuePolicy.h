// A first-in, first-out order of service that holds each value at most once: a request equal to
// one still waiting is already served by that one, so it is not queued again. The waiting values
// are kept in a set beside the queue, under the owning queue's mutex; taking an item removes its
// value from the set, so the next equal request is queued afresh.
#pragma once

#include <cstddef>
#include <deque>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "core/runtime/ConcurrentWorkQueue.h"
#include "core/runtime/WorkQueuePolicies.h"

namespace nimbora {

// T is a pointer-like item (a shared pointer to a value); items are alike when the values they
// point to are equal. A null item is not queued.
template <class T>
class WorkQueue_DistinctFIFO {
  public:
    using Item = T;
    using Value = std::remove_cvref_t<decltype(*std::declval<T>())>;

    std::size_t count() const { return items_.size(); }
    bool full() const { return false; }
    bool canTake() const { return !items_.empty(); }

    // Nothing is queued when an equal value is waiting already.
    void add(T item) {
        if (!item || waiting_.contains(*item)) return;
        waiting_.insert(*item);
        try {
            items_.push_back(std::move(item));
        } catch (...) {
            waiting_.erase(*item);
            throw;
        }
    }
    // Precondition: count() > 0.
    void take(T& out) {
        out = std::move(items_.front());
        items_.pop_front();
        waiting_.erase(*out);
    }

  private:
    std::deque<T> items_;
    std::unordered_set<Value> waiting_;  // the values of items_, each once
};

// A bounded queue of distinct requests: a push of a value already waiting returns at once.
template <class T>
using BoundedDistinctFifoWorkQueue =
    ConcurrentWorkQueue<WorkQueueAdapter_MaxCapacity<WorkQueue_DistinctFIFO<T>, kWorkQueueCapacity>>;

}  // namespace nimbora
