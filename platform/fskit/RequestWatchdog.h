// The request time-out of a mounted storage: a thread that logs each request
// still running after the time-out, once. Requests are never cut short.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace nimbora::fskit {

class RequestWatchdog {
  public:
    using Clock = std::chrono::steady_clock;
    // Describes a request for the log line (its path, resolved only when logged).
    using Describe = std::function<std::string(std::uint64_t node)>;

    // `timeout` of zero watches nothing. `describe` must stay valid until stop().
    RequestWatchdog(std::chrono::milliseconds timeout, Describe describe);
    ~RequestWatchdog();

    RequestWatchdog(const RequestWatchdog&) = delete;
    RequestWatchdog& operator=(const RequestWatchdog&) = delete;

    // Marks a request running from construction to destruction.
    class Scope {
      public:
        Scope(RequestWatchdog* watchdog, const char* operation, std::uint64_t node);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        RequestWatchdog* watchdog_;
        std::uint64_t ticket_ = 0;
    };

    void stop();
    // Requests logged as running too long so far.
    std::uint64_t slowRequests() const { return slowRequests_.load(); }

  private:
    struct Running {
        const char* operation;
        std::uint64_t node;
        Clock::time_point start;
        bool logged = false;
    };

    std::uint64_t begin(const char* operation, std::uint64_t node);
    void end(std::uint64_t ticket);
    void run();

    const std::chrono::milliseconds timeout_;
    const Describe describe_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::uint64_t, Running> running_;  // guarded by mutex_
    std::uint64_t nextTicket_ = 1;              // guarded by mutex_
    bool stopping_ = false;                     // guarded by mutex_
    std::atomic<std::uint64_t> slowRequests_{0};
    std::thread thread_;
};

}  // namespace nimbora::fskit
