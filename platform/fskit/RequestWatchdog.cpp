/*
 * Logs requests that run longer than a time-out, without interrupting them. A Scope registers its
 * request on construction and removes it on destruction, while a background thread scans the
 * registered ones at intervals. Both sides share the table of running requests under one mutex.
 */
#include "platform/fskit/RequestWatchdog.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/fskit/KitLog.h"

namespace nimbora::fskit {

RequestWatchdog::RequestWatchdog(std::chrono::milliseconds timeout, Describe describe)
    : timeout_(timeout), describe_(std::move(describe)) {
    // A time-out of 0 turns the watchdog off: no thread starts, begin() hands out ticket 0 and
    // end() ignores it.
    if (timeout_.count() > 0) thread_ = std::thread([this] { run(); });
}

RequestWatchdog::~RequestWatchdog() {
    stop();
}

void RequestWatchdog::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

RequestWatchdog::Scope::Scope(RequestWatchdog* watchdog, const char* operation, std::uint64_t node)
    : watchdog_(watchdog) {
    if (watchdog_ != nullptr) ticket_ = watchdog_->begin(operation, node);
}

RequestWatchdog::Scope::~Scope() {
    if (watchdog_ != nullptr) watchdog_->end(ticket_);
}

std::uint64_t RequestWatchdog::begin(const char* operation, std::uint64_t node) {
    if (timeout_.count() == 0) return 0;
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    running_.emplace(ticket, Running{operation, node, Clock::now()});
    return ticket;
}

void RequestWatchdog::end(std::uint64_t ticket) {
    if (ticket == 0) return;
    std::lock_guard lock(mutex_);
    running_.erase(ticket);
}

void RequestWatchdog::run() {
    // Checked often enough that a request is logged within a quarter of the time-out.
    const auto interval = std::max<std::chrono::milliseconds>(timeout_ / 4, std::chrono::milliseconds(1));
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The wait is capped at one second: a time-out of 2000 ms is checked every 500 ms, one of
        // 10000 ms every 1000 ms instead of 2500.
        wake_.wait_for(lock, std::min<std::chrono::milliseconds>(interval, std::chrono::seconds(1)));
        const auto now = Clock::now();
        std::vector<Running> overdue;
        for (auto& [ticket, request] : running_) {
            if (!request.logged && now - request.start >= timeout_) {
                // Marked under the lock, so later scans do not log the same request again.
                request.logged = true;
                overdue.push_back(request);
            }
        }
        if (overdue.empty()) continue;
        // Describing and logging happen unlocked so that requests can start and end meanwhile.
        // `overdue` holds copies because end() may erase the entries by then.
        lock.unlock();
        for (const Running& request : overdue) {
            ++slowRequests_;
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - request.start);
            kitLog(std::string("request ") + request.operation + " on \"" + describe_(request.node) +
                   "\" still running after " + std::to_string(elapsed.count()) + " ms (time-out " +
                   std::to_string(timeout_.count()) + " ms)");
        }
        lock.lock();
    }
}

}  // namespace nimbora::fskit
