/*
 * Keeps one atomic counter that RunningWorkerScope raises on construction and lowers on
 * destruction, so early returns and exceptions stay balanced.
 */
#include "core/runtime/RunningWorkerCount.h"

#include <atomic>
#include <thread>
#include <utility>

namespace nimbora {

namespace {
std::atomic<std::int32_t> runningWorkers{0};
}  // namespace

void incrementRunningWorkerCount() noexcept {
    runningWorkers.fetch_add(1);
}
void decrementRunningWorkerCount() noexcept {
    runningWorkers.fetch_sub(1);
}
std::int32_t runningWorkerCount() noexcept {
    return runningWorkers.load();
}

RunningWorkerScope::RunningWorkerScope(std::string name) : name_(std::move(name)) {
    // Comes last and cannot throw, so a raised count always has a finished scope to lower it.
    incrementRunningWorkerCount();
}

RunningWorkerScope::~RunningWorkerScope() {
    decrementRunningWorkerCount();
}

unsigned hardwareConcurrency() noexcept {
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1 : reported;
}

}  // namespace nimbora
