// A blocking first-in, first-out queue between threads of the GUI side: producers push, one
// consumer pops and waits while the queue is empty. With a capacity, producers wait while it is
// full.
#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>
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
        QMutexLocker lock(&mutex_);
        while (capacity_ != 0 && items_.size() >= capacity_) notFull_.wait(&mutex_);
        items_.append(std::move(item));
        notEmpty_.wakeAll();
    }

    // Takes the first item; waits while the queue is empty.
    Item pop() {
        QMutexLocker lock(&mutex_);
        while (items_.isEmpty()) notEmpty_.wait(&mutex_);
        Item item = items_.takeFirst();
        notFull_.wakeAll();
        return item;
    }

    int size() const {
        QMutexLocker lock(&mutex_);
        return static_cast<int>(items_.size());
    }

  private:
    const int capacity_;
    mutable QMutex mutex_;
    QList<Item> items_;        // guarded by mutex_
    QWaitCondition notFull_;   // producers of a full bounded queue wait here
    QWaitCondition notEmpty_;  // the consumer waits here while the queue is empty
};

}  // namespace nimbora
