/*
 * Runs a single worker thread over a locked queue. push() and the destructor change the shared
 * state under the mutex and then wake the worker, which gives up the lock while it delivers.
 */
#include "core/drive/NoticeQueue.h"

#include <utility>

namespace nimbora::drive {

NoticeQueue::NoticeQueue(Deliver deliver, std::chrono::milliseconds pacing)
    : deliver_(std::move(deliver)), pacing_(pacing), thread_([this] { run(); }) {}

NoticeQueue::~NoticeQueue() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void NoticeQueue::push(DriveNotice notice) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        notices_.push_back(std::move(notice));
    }
    wake_.notify_all();
}

std::size_t NoticeQueue::pending() {
    std::lock_guard lock(mutex_);
    return notices_.size() + (delivering_ ? 1 : 0);
}

void NoticeQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !notices_.empty(); });
        // Tested before the queue, so a stop wins over waiting notices.
        if (stopping_) return;
        DriveNotice notice = std::move(notices_.front());
        notices_.pop_front();
        delivering_ = true;
        lock.unlock();
        // Unlocked, so push() never waits for a delivery.
        const bool delivered = deliver_(notice);
        lock.lock();
        delivering_ = false;
        // The pause ends early only for the owner's stop.
        if (delivered) wake_.wait_for(lock, pacing_, [this] { return stopping_; });
    }
}

}  // namespace nimbora::drive
