/*
 * Exercises the queue that runs cache upkeep functions on a thread of its own. RecordingBody holds
 * the first function inside its call, which lets a test fill the queue or begin a stop at a known
 * moment and then read back what ran, in which order and on which thread. Each body is declared
 * before the CacheMaintenance that calls it, so it is destroyed after it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/blockstore/CacheMaintenance.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/SafeSingleton.h"

namespace nimbora {
namespace {

// Records the functions run; the first one waits until released.
class RecordingBody {
  public:
    void operator()(CacheFunction function) {
        // Waiting on changed_ gives up the mutex, so the test can still read the calls while this
        // function is held.
        std::unique_lock lock(mutex_);
        calls_.push_back(function);
        threads_.push_back(std::this_thread::get_id());
        // Wakes waitForCalls(). Both kinds of waiter share one condition variable, hence
        // notify_all here and in release().
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    // Returns once `count` functions have started, not finished; before release() the last of them
    // is still held in its call.
    void waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_.size() >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Stays set, so functions that start later pass straight through.
        released_ = true;
        changed_.notify_all();
    }
    std::vector<CacheFunction> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CacheFunction> calls_;
    std::vector<std::thread::id> threads_;
    bool released_ = false;
};

TEST(CacheMaintenanceTest, RunsQueuedFunctionsInOrderOnOneThreadWithoutDuplicates) {
    RecordingBody body;
    // The lambda refers to the body because a RecordingBody can't be copied: it holds a mutex.
    CacheMaintenance maintenance([&body](CacheFunction function) { body(function); });
    maintenance.request(CacheFunction::CheckFreeSpace);
    body.waitForCalls(1);  // running, so a second CheckFreeSpace may queue
    // Requests for a function already queued fold into one: these five and the three below add two
    // runs, so nine requests give three calls.
    for (int i = 0; i < 5; ++i) maintenance.request(CacheFunction::UpdateScores);
    for (int i = 0; i < 3; ++i) maintenance.request(CacheFunction::CheckFreeSpace);
    body.release();
    maintenance.waitUntilIdle();
    EXPECT_EQ(body.calls(),
              (std::vector<CacheFunction>{CacheFunction::CheckFreeSpace, CacheFunction::UpdateScores,
                                          CacheFunction::CheckFreeSpace}));
    const std::vector<std::thread::id> threads = body.threads();
    for (const std::thread::id id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(CacheMaintenanceTest, StopLetsTheRunningFunctionFinishAndRefusesMore) {
    RecordingBody body;
    CacheMaintenance maintenance([&body](CacheFunction function) { body(function); });
    maintenance.request(CacheFunction::LoadConfig);
    body.waitForCalls(1);
    maintenance.request(CacheFunction::UpdateScores);  // dropped by the stop
    // The running function is released once the stop has begun: stop() refuses the queue first
    // thing, so a generous pause after the call covers the few instructions before that.
    std::atomic<bool> stopping{false};
    // The release needs its own thread, because stop() returns only after the running function has
    // ended and this thread is busy inside it.
    std::thread releaser([&body, &stopping] {
        while (!stopping.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        body.release();
    });
    stopping.store(true);
    maintenance.stop();
    releaser.join();
    // A request after the stop is dropped, and waitUntilIdle() must still return rather than wait
    // for it.
    maintenance.request(CacheFunction::CheckFreeSpace);
    maintenance.waitUntilIdle();
    EXPECT_EQ(body.calls(), std::vector<CacheFunction>{CacheFunction::LoadConfig});
}

TEST(CacheMaintenanceDeathTest, CoreStopEndsTheThread) {
    // The core stop can't be undone within a process, so it happens in a child. The "threadsafe"
    // style starts that child by running the test binary anew instead of going on from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code carries the result: only the request before shutdownAll() may run, so runs
    // must be 1. The second request and the one to `late` add nothing, yet their waits must end.
    EXPECT_EXIT(
        {
            std::atomic<int> runs{0};
            {
                CacheMaintenance maintenance([&runs](CacheFunction) { ++runs; });
                maintenance.request(CacheFunction::UpdateScores);
                maintenance.waitUntilIdle();
                SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
                maintenance.request(CacheFunction::UpdateScores);
                maintenance.waitUntilIdle();
            }  // joins the ended thread
            CacheMaintenance late([&runs](CacheFunction) { ++runs; });
            late.request(CacheFunction::UpdateScores);  // after the stop: no thread starts
            late.waitUntilIdle();
            std::exit(runs == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nimbora
