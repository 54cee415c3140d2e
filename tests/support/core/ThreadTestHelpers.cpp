/*
 * Polls conditions and makes thread creation fail by changing the default thread attributes of the
 * whole process. The constructor saves the default stack size and installs a huge one, works()
 * probes by starting a real thread, and the destructor restores the saved size if the change had
 * been accepted.
 */
#include "tests/support/core/ThreadTestHelpers.h"

#include <pthread.h>

#include <limits>
#include <system_error>
#include <thread>

namespace nimbora::test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // A last check after the deadline, so a condition that came true during the final sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

ThreadCreationFailure::ThreadCreationFailure() {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    pthread_attr_getstacksize(&attr, &savedStackSize_);
    // With a 64-bit size_t this is 2^62 - 1 bytes.
    pthread_attr_setstacksize(&attr, std::numeric_limits<std::size_t>::max() / 4);
    installed_ = pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
}

ThreadCreationFailure::~ThreadCreationFailure() {
    if (!installed_) return;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, savedStackSize_);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
}

bool ThreadCreationFailure::works() const {
    if (!installed_) return false;
    try {
        std::thread([] {}).join();
        return false;
    } catch (const std::system_error&) {
        return true;
    }
}

}  // namespace nimbora::test
