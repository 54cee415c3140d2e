// Change notices on their way to the kit: callers queue a notice and go on at once (a merge
// queues them while it holds the folder's tree lock); a thread of the queue's own delivers them
// in order, one at a time, and pauses after each one delivered, holding no lock while it pauses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nimbora::drive {

struct DriveNotice {
    std::string mountPoint;  // as the drive is filed in the drive map
    std::string path;        // "/"-separated, relative to the drive's root
    std::uint32_t action = 0;
};

class NoticeQueue {
  public:
    // Hands a notice to the kit; true when it reached a drive (only then the pause follows).
    using Deliver = std::function<bool(const DriveNotice&)>;

    // Starts the delivering thread. `deliver` runs on it, never with the queue's lock held.
    NoticeQueue(Deliver deliver, std::chrono::milliseconds pacing);
    // Stops the thread (notices still waiting are dropped) and joins it.
    ~NoticeQueue();
    NoticeQueue(const NoticeQueue&) = delete;
    NoticeQueue& operator=(const NoticeQueue&) = delete;

    void push(DriveNotice notice);
    // Notices queued and not yet delivered, the one being delivered included.
    std::size_t pending();

  private:
    void run();

    const Deliver deliver_;
    const std::chrono::milliseconds pacing_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<DriveNotice> notices_;  // guarded by mutex_
    bool delivering_ = false;          // guarded by mutex_
    bool stopping_ = false;            // guarded by mutex_
    std::thread thread_;               // last: started once the fields above exist
};

}  // namespace nimbora::drive
