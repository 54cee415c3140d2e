// One thread per mounted storage that runs the kit's notices to the kernel in
// the order they were posted, so that a caller (typically holding a tree lock
// that handlers wait on) never waits on the kernel itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace nimbora::fskit {

class NotifierThread {
  public:
    NotifierThread();
    // Stops the thread; notices not yet run are dropped.
    ~NotifierThread();

    NotifierThread(const NotifierThread&) = delete;
    NotifierThread& operator=(const NotifierThread&) = delete;

    // Queues `notice`. With `wait`, returns once it has run (or was dropped by stop()).
    // Returns false when the thread has stopped and the notice was not queued.
    bool post(std::function<void()> notice, bool wait);

    // Lets the running notice finish, drops the rest and joins the thread. Idempotent.
    void stop();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;  // guarded by mutex_
    std::uint64_t posted_ = 0;                 // guarded by mutex_: notices queued so far
    std::uint64_t finished_ = 0;               // guarded by mutex_: notices run or dropped
    bool stopping_ = false;                    // guarded by mutex_
    std::thread thread_;
};

}  // namespace nimbora::fskit
