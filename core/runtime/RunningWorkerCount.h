// The process-wide count of running workers, on which the core stop waits.
#pragma once

#include <cstdint>
#include <string>

namespace nimbora {

// Counts every worker-group thread while its run body executes, each cloudify folder scan, and
// each mount-request thread for the length of its mount. Changed only atomically; read without a lock.
void incrementRunningWorkerCount() noexcept;
void decrementRunningWorkerCount() noexcept;
std::int32_t runningWorkerCount() noexcept;

// Counts the current thread as a running worker for the scope's lifetime.
class RunningWorkerScope {
  public:
    // `name` describes the thread, such as "Cloudify: " and the folder path.
    explicit RunningWorkerScope(std::string name);
    ~RunningWorkerScope();

    RunningWorkerScope(const RunningWorkerScope&) = delete;
    RunningWorkerScope& operator=(const RunningWorkerScope&) = delete;

    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

// The number of processors the system reports; 1 when it reports none.
unsigned hardwareConcurrency() noexcept;

}  // namespace nimbora
