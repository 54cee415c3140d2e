// Orders of service of ConcurrentWorkQueue. Policies hold the items; the queue does all locking,
// so every operation here runs under the owning queue's mutex.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace nimbora {

// The capacity of every bounded queue of the core.
inline constexpr std::size_t kWorkQueueCapacity = 262144;

// First in, first out. Unbounded on its own.
template <class T>
class WorkQueue_FIFO {
  public:
    using Item = T;

    std::size_t count() const { return items_.size(); }
    bool full() const { return false; }
    // Something can be taken now.
    bool canTake() const { return !items_.empty() && !blocked_; }

    void add(T item) { items_.push_back(std::move(item)); }
    // Precondition: count() > 0.
    void take(T& out) {
        out = std::move(items_.front());
        items_.pop_front();
    }

    bool blocked() const { return blocked_; }
    void setBlocked(bool blocked) { blocked_ = blocked; }

  private:
    std::deque<T> items_;
    // While set the sub-queue counts as having nothing to take. Only WorkQueue_RoundRobin sets
    // it, on its per-key sub-queues.
    bool blocked_ = false;
};

// Smallest priority value first, comparing all 64 bits unsigned. Equal priorities leave in
// whatever order the heap holds them, not necessarily in order of arrival.
template <class T>
class WorkQueue_Priority {
  public:
    using Item = T;

    std::size_t count() const { return heap_.size(); }
    bool full() const { return false; }
    bool canTake() const { return !heap_.empty(); }

    void add(T item, std::uint64_t priority) {
        heap_.push_back(Entry{std::move(item), priority});
        std::push_heap(heap_.begin(), heap_.end(), SmallestOnTop{});
    }
    // Precondition: count() > 0. The priority is dropped.
    void take(T& out) {
        std::pop_heap(heap_.begin(), heap_.end(), SmallestOnTop{});
        out = std::move(heap_.back().item);
        heap_.pop_back();
    }

  private:
    struct Entry {
        T item;
        std::uint64_t priority;
    };
    struct SmallestOnTop {
        bool operator()(const Entry& a, const Entry& b) const { return a.priority > b.priority; }
    };

    std::deque<Entry> heap_;  // a binary heap, smallest priority on top
};

// One FIFO sub-queue S per key, served one item per unblocked key in turn (keys in ascending
// byte-wise order, wrapping after the last). Keys can be blocked, unblocked and removed.
//
// A block is a mark on the key, kept apart from its items: a key blocked while it holds nothing
// (or before it was ever used) stays blocked, so items added to it later wait too. Only unblockKey
// and removeKey clear the mark.
//
// Invariants: every key in the map holds at least one item; a sub-queue is blocked exactly when
// its key is in blocked_; blockedKeys_ counts the blocked keys of the map; cursor_ is end()
// exactly when the map is empty or every key in it is blocked, and otherwise designates an
// unblocked key.
template <class S>
class WorkQueue_RoundRobin {
  public:
    using Item = typename S::Item;

    WorkQueue_RoundRobin() = default;
    WorkQueue_RoundRobin(const WorkQueue_RoundRobin&) = delete;  // cursor_ points into subQueues_
    WorkQueue_RoundRobin& operator=(const WorkQueue_RoundRobin&) = delete;

    std::size_t count() const { return itemCount_; }
    bool full() const { return false; }
    bool canTake() const { return itemCount_ != 0 && blockedKeys_ != subQueues_.size(); }

    void add(Item item, const std::string& key) {
        auto [subQueue, isNew] = subQueues_.try_emplace(key);
        try {
            subQueue->second.add(std::move(item));
        } catch (...) {
            if (isNew) subQueues_.erase(subQueue);
            throw;
        }
        ++itemCount_;
        if (!isNew) return;
        if (blocked_.count(key) != 0) {
            subQueue->second.setBlocked(true);
            ++blockedKeys_;
        } else if (cursor_ == subQueues_.end()) {
            cursor_ = subQueue;
        }
    }

    // Precondition: canTake().
    void take(Item& out) {
        assert(canTake());
        auto from = cursor_;
        from->second.take(out);
        --itemCount_;
        ++cursor_;
        if (from->second.count() == 0) subQueues_.erase(from);
        normaliseCursor();
    }

    // Pauses a key: its items, present and later, stay queued but are not served.
    void blockKey(const std::string& key) {
        if (!blocked_.insert(key).second) return;
        auto subQueue = subQueues_.find(key);
        if (subQueue == subQueues_.end()) return;
        subQueue->second.setBlocked(true);
        ++blockedKeys_;
        if (cursor_ == subQueue) normaliseCursor();
    }

    void unblockKey(const std::string& key) {
        if (blocked_.erase(key) == 0) return;
        auto subQueue = subQueues_.find(key);
        if (subQueue == subQueues_.end()) return;
        subQueue->second.setBlocked(false);
        --blockedKeys_;
        if (cursor_ == subQueues_.end()) cursor_ = subQueue;
    }

    // Drops a key with all its items, and its blocked mark.
    void removeKey(const std::string& key) {
        blocked_.erase(key);
        auto subQueue = subQueues_.find(key);
        if (subQueue == subQueues_.end() || subQueue->second.count() == 0) return;
        const bool atCursor = cursor_ == subQueue;
        if (atCursor) ++cursor_;
        if (subQueue->second.blocked()) --blockedKeys_;
        itemCount_ -= subQueue->second.count();
        subQueues_.erase(subQueue);
        if (atCursor) normaliseCursor();
    }

    // Items queued under the key; 0 when it is absent.
    std::size_t keySize(const std::string& key) const {
        auto subQueue = subQueues_.find(key);
        return subQueue == subQueues_.end() ? 0 : subQueue->second.count();
    }

  private:
    using Map = std::map<std::string, S>;  // std::string's ordering is byte-wise

    void normaliseCursor() {
        if (blockedKeys_ == subQueues_.size()) {
            cursor_ = subQueues_.end();
            return;
        }
        if (cursor_ == subQueues_.end()) cursor_ = subQueues_.begin();
        while (cursor_->second.blocked()) {
            if (++cursor_ == subQueues_.end()) cursor_ = subQueues_.begin();
        }
    }

    Map subQueues_;
    typename Map::iterator cursor_ = subQueues_.end();  // the key served next
    std::set<std::string> blocked_;                     // blocked keys, with items or without
    std::size_t itemCount_ = 0;                         // items in all sub-queues
    std::size_t blockedKeys_ = 0;                       // keys of subQueues_ in blocked_
};

// Policy P bounded to N items (in all keys together for the round-robin policy).
template <class P, std::size_t N>
class WorkQueueAdapter_MaxCapacity : public P {
    static_assert(N > 0);

  public:
    static constexpr std::size_t capacity = N;

    bool full() const { return this->count() >= N; }
};

}  // namespace nimbora
