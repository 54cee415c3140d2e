/*
 * Runs queued notices one by one on its own thread, counting queued and finished ones so that a
 * poster can wait for its own. One mutex guards the state and one condition variable serves both
 * posters and the thread.
 */
#include "platform/fskit/NotifierThread.h"

#include <utility>

namespace nimbora::fskit {

NotifierThread::NotifierThread() : thread_([this] { run(); }) {}

NotifierThread::~NotifierThread() {
    stop();
}

bool NotifierThread::post(std::function<void()> notice, bool wait) {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(notice));
    // The third notice posted gets ticket 3 and is done once finished_ reaches 3. A notice must
    // not post with `wait` itself, as it would wait for its own thread.
    const std::uint64_t ticket = ++posted_;
    changed_.notify_all();
    if (wait) changed_.wait(lock, [&] { return finished_ >= ticket; });
    return true;
}

void NotifierThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void NotifierThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            // Dropped notices count as finished, which releases their waiting posters.
            finished_ += queue_.size();
            queue_.clear();
            changed_.notify_all();
            return;
        }
        std::function<void()> notice = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        notice();
        lock.lock();
        ++finished_;
        changed_.notify_all();
    }
}

}  // namespace nimbora::fskit
