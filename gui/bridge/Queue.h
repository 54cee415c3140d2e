// A blocking first-in, first-out queue between threads of the GUI side: producers push, one
// consumer pops and waits while the queue is empty. With a capacity, producers wait while it is
// full. Its lock and conditions are the standard library's, which ThreadSanitizer sees.
#pragma once

#include <QList>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace nimbora {

template <class Item>
class Queue {
  public:
    // `capacity` 0: unbounded.
    explicit Queue(int capacity = 0) : capacity_(capacity) {}
    virtual ~Queue() = default;

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends `item`; waits first while a bounded queue is full.
    void push(Item item) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return capacity_ == 0 || items_.size() < capacity_; });
        items_.append(std::move(item));
        notEmpty_.notify_all();
    }

    // Takes the first item; waits while the queue is empty.
    Item pop() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return !items_.isEmpty(); });
        Item item = items_.takeFirst();
        notFull_.notify_all();
        return item;
    }

    int size() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(items_.size());
    }

  private:
    const int capacity_;
    mutable std::mutex mutex_;
    QList<Item> items_;                 // guarded by mutex_
    std::condition_variable notFull_;   // producers of a full bounded queue wait here
    std::condition_variable notEmpty_;  // the consumer waits here while the queue is empty
};

}  // namespace nimbora
