// The release of a single worker after the core stop: one whose run returns a little after the
// stop is waited for, so that no thread of it still runs when the process ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/cloudify/SingleWorker.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;

// A worker whose run returns `runTime` after its start, as a sync worker ends a moment after the
// stop. It counts its destructions, which join its thread.
class LateEndingWorker {
  public:
    static inline std::chrono::milliseconds runTime{0};
    static inline std::atomic<int> destroyed{0};

    ~LateEndingWorker() {
        if (thread_.joinable()) thread_.join();
        ++destroyed;
    }
    bool start() {
        thread_ = std::thread([this] {
            std::this_thread::sleep_for(runTime);
            running_.store(false, std::memory_order_release);
        });
        return true;
    }
    bool running() const { return running_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

TEST(SingleWorkerTest, TheReleaseWaitsUntilItsDeadlineForARunThatEndsLate) {
    const struct {
        const char* name;
        std::chrono::milliseconds runTime;
        std::chrono::milliseconds patience;
        bool released;
    } cases[] = {
        {"no patience, the run still going: kept", 1s, 0ms, false},
        {"the run ends well within the patience: released", 300ms, 30s, true},
        {"the run outlasts the patience: kept", 1s, 100ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LateEndingWorker::runTime = c.runTime;
        LateEndingWorker::destroyed = 0;
        SingleWorker<LateEndingWorker> worker;
        ASSERT_TRUE(worker.start());
        EXPECT_EQ(worker.releaseEnded(std::chrono::steady_clock::now() + c.patience), c.released);
        EXPECT_EQ(LateEndingWorker::destroyed.load(), c.released ? 1 : 0);
        // A kept worker goes once its run returned (the test's own end of the worker).
        EXPECT_TRUE(worker.releaseEnded(std::chrono::steady_clock::now() + 30s));
        EXPECT_EQ(LateEndingWorker::destroyed.load(), 1);
    }
}

}  // namespace
}  // namespace nimbora
