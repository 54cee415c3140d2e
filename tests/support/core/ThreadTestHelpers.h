// Helpers for tests of threads: waiting for a condition that nothing signals, and making the
// system refuse new threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace nimbora::test {

// Polls `condition` until it holds or `limit` passes; returns its last value. For conditions that
// no notification announces, such as a detached thread's last step.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// While alive, thread creation with default attributes fails (the default stack size is set far
// beyond the address space). Tests that need it call works() and skip when the platform still
// creates threads. Not for use while other threads of the test create threads.
class ThreadCreationFailure {
  public:
    ThreadCreationFailure();
    ~ThreadCreationFailure();

    ThreadCreationFailure(const ThreadCreationFailure&) = delete;
    ThreadCreationFailure& operator=(const ThreadCreationFailure&) = delete;

    // True when a new std::thread is refused now.
    bool works() const;

  private:
    std::size_t savedStackSize_ = 0;
    bool installed_ = false;
};

}  // namespace nimbora::test
