/*
 * Lets other threads interrupt a thread that sleeps in poll. signal() adds to an eventfd counter,
 * which keeps the descriptor readable until clear() empties it, so a signal given before the wait
 * still ends it.
 */
#include "platform/watch/WakeEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

namespace nimbora::inotify {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeEvent::~WakeEvent() {
    ::close(fd_);
}

void WakeEvent::signal() {
    const std::uint64_t one = 1;
    // Fails only when the counter would overflow, and then it is signalled already.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeEvent::clear() {
    std::uint64_t count = 0;
    // One read takes the whole count and resets it to zero; with nothing signalled it fails at
    // once with EAGAIN.
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

Readiness waitForActivity(const WakeEvent& wake, int noticeDescriptor, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that interruptions do not lengthen the wait.
    const Clock::time_point deadline = Clock::now() + timeout;
    pollfd fds[2] = {{wake.descriptor(), POLLIN, 0}, {noticeDescriptor, POLLIN, 0}};
    const nfds_t count = noticeDescriptor >= 0 ? 2 : 1;
    for (;;) {
        // Rounded up: with 0.4 ms left, poll would otherwise get 0 and return early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const std::int64_t waitMs = std::clamp<std::int64_t>(left.count(), 0, INT_MAX);
        const int ready = ::poll(fds, count, static_cast<int>(waitMs));
        if (ready < 0 && errno == EINTR) continue;
        Readiness readiness;
        if (ready > 0) {
            // Errors and hang-ups count as ready too.
            readiness.woken = (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            readiness.notices = count == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        }
        // A failed poll is reported as the end of the tick; the caller's next wait tries again.
        return readiness;
    }
}

}  // namespace nimbora::inotify
