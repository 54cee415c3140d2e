// The usage report: while a user is logged in, every kReportInterval the process's usage counters
// (Analytics) go to the service in one HTTPS POST of an Analytics message to "https://" +
// bootstrapHost() + "/track", and counting starts again from zero. The report names the account
// (ConfigStore::getUserUuid) and this computer (currentMachineId).
//
// The table is taken before the POST, so recording threads never wait for the network and a
// counter recorded during a POST goes into the next report. A report whose POST fails, or is cut
// off by stop, is lost: it is not sent again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/runtime/GlobalShutdownListener.h"
#include "core/runtime/GlobalShutdownListenerRegistration.h"
#include "core/runtime/HttpRequest.h"
#include "core/runtime/LoginState.h"

namespace nimbora {

class AnalyticsReporter {
  public:
    static constexpr std::chrono::seconds kReportInterval{300};

    // The reporting thread waits for a login on `loginState` (by default the process's).
    explicit AnalyticsReporter(std::shared_ptr<LoginState> loginState = loginStateRegistration()->get());
    // Stops the reporter.
    ~AnalyticsReporter();

    AnalyticsReporter(const AnalyticsReporter&) = delete;
    AnalyticsReporter& operator=(const AnalyticsReporter&) = delete;

    // Takes the counters and, when there were any, posts them as one report; the response is not
    // looked at. Once stopped it sends nothing and leaves the counters where they are.
    void flush();

    // Starts the reporting thread: it waits for the login (in one-second steps), then flushes at
    // the end of every interval until stop or the core's shutdown. A second start, or one after
    // stop, does nothing.
    void start();

    // Ends the reporting thread and joins it: a wait ends at once, as does a POST in flight (its
    // report is lost); a wait for the login ends within a second. No last report is sent. Any
    // thread may call it, any number of times; the core's shutdown does the same but the join.
    void stop();

    // Replaces kReportInterval from the next wait on. For tests.
    void setReportIntervalForTesting(std::chrono::milliseconds interval);

  private:
    // Shared with the thread and the shutdown registry.
    struct State : GlobalShutdownListener {
        // Asks the thread to end and cuts off the POST in flight.
        void shutdown() noexcept override;
        bool isStopRequested();

        std::mutex waitMutex;
        std::condition_variable wakeCondition;                // with waitMutex; stopRequested set
        bool stopRequested = false;                           // guarded by waitMutex
        std::chrono::milliseconds interval{kReportInterval};  // guarded by waitMutex
        HttpCancellation postCancellation;                    // cancelled with the stop
    };

    void run();
    // Waits out one interval; false when the stop came first.
    bool waitOneInterval();

    const std::shared_ptr<LoginState> loginState_;
    const std::shared_ptr<State> state_;
    std::mutex threadMutex_;                                                   // held by start and stop
    std::unique_ptr<GlobalShutdownListenerRegistration<State>> registration_;  // guarded by threadMutex_
    std::thread thread_;                                                       // guarded by threadMutex_
};

}  // namespace nimbora
