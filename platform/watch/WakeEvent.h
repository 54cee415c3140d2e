// The wake-up descriptor of a watch thread, and its one wait: for a wake-up, for notifications or
// for the end of the tick.
#pragma once

#include <chrono>

namespace nimbora::inotify {

// An eventfd. signal() may be called from any thread; the signals add up until clear().
class WakeEvent {
  public:
    // Throws std::system_error when the system refuses the descriptor.
    WakeEvent();
    ~WakeEvent();

    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void signal();
    // Consumes every signal given so far.
    void clear();
    int descriptor() const { return fd_; }

  private:
    int fd_;
};

struct Readiness {
    bool woken = false;    // the wake-up descriptor was signalled
    bool notices = false;  // the notification descriptor can be read
};

// Waits until `wake` is signalled, `noticeDescriptor` (ignored when negative) is readable or
// `timeout` has passed (both flags false). Interrupted waits are resumed with the time left.
Readiness waitForActivity(const WakeEvent& wake, int noticeDescriptor, std::chrono::milliseconds timeout);

}  // namespace nimbora::inotify
