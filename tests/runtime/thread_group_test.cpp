/*
 * Runs group workers through small subclasses whose run throws, waits on a latch, drains the group
 * queue or does nothing. Tests that start a worker take runningWorkerCount() first and compare
 * later values with that base. The count falls on another thread's schedule, so its return is
 * polled with waitUntil. Shutting a group down makes later pushes fail, which is why the shutdown
 * test uses a group type no other test touches.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/ThreadGroup.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace nimbora {
namespace {

using test::waitUntil;

// Groups of the tests' own, so that shutting one down leaves the core's groups open.
struct ThrowingGroup : ThreadGroup<ThrowingGroup, BoundedFifoWorkQueue<std::shared_ptr<int>>> {
    static std::string name() { return "Throwing"; }
};
struct ConsumerGroup : ThreadGroup<ConsumerGroup, BoundedFifoWorkQueue<std::shared_ptr<int>>> {
    static std::string name() { return "Consumer"; }
};

// Signals `entered`, then throws.
class ThrowingWorker : public ThreadGroupThread<ThrowingGroup> {
  public:
    ThrowingWorker() : ThreadGroupThread("", 0) {}
    std::latch entered{1};

  protected:
    void run() override {
        // Must come before the throw: nothing after it would run, and the test's wait would never
        // return.
        entered.count_down();
        throw std::runtime_error("worker failed");
    }
};

// Waits until released.
class HeldWorker : public ThreadGroupThread<ThrowingGroup> {
  public:
    HeldWorker() : ThreadGroupThread("", 0) {}
    // A test that starts this worker must count it down, or run never returns.
    std::latch release{1};

  protected:
    void run() override { release.wait(); }
};

// Sums the items of its group's queue until the queue is shut down.
class SummingWorker : public ThreadGroupThread<ConsumerGroup> {
  public:
    explicit SummingWorker(std::string name = "") : ThreadGroupThread(std::move(name), 1) {}
    // Atomic because the test thread polls it while the worker is still adding.
    std::atomic<int> sum{0};
    std::atomic<bool> finished{false};

  protected:
    void run() override {
        std::shared_ptr<int> item;
        while (pop(item, true)) sum.fetch_add(*item);
        // Reached only once pop has returned false, which the test brings about with
        // ConsumerGroup::shutdown().
        finished = true;
    }
};

// An unstarted handle of a core group, as producers use one.
class OSUpdateHandle : public ThreadGroupThread<OSUpdateThread_ThreadGroup> {
  public:
    explicit OSUpdateHandle(std::string name) : ThreadGroupThread(std::move(name), 0) {}

  protected:
    void run() override {}
};

TEST(ThreadGroup, HandlesTakeTheDefaultNameAndShareTheGroupQueue) {
    OSUpdateHandle unnamed("");
    OSUpdateHandle named("Refresher");
    EXPECT_EQ(unnamed.name(), "OSUpdateThread");
    EXPECT_EQ(named.name(), "Refresher");
    EXPECT_EQ(unnamed.queue(), named.queue());
    EXPECT_EQ(unnamed.queue(), OSUpdateThread_ThreadGroup::queue());

    // Both counts come from the same expression, so a reference that queue() itself adds cancels
    // out. A handle that failed to release the queue would leave the second count higher.
    const long users = OSUpdateThread_ThreadGroup::queue().use_count();
    { OSUpdateHandle temporary(""); }
    EXPECT_EQ(OSUpdateThread_ThreadGroup::queue().use_count(), users);
}

TEST(ThreadGroup, WorkerWhoseRunThrowsEndsQuietlyAndTheCountReturns) {
    const std::int32_t before = runningWorkerCount();
    ThrowingWorker worker;
    ASSERT_TRUE(worker.start());
    EXPECT_FALSE(worker.start()) << "a worker runs once";
    worker.entered.wait();
    EXPECT_TRUE(waitUntil([&] { return runningWorkerCount() == before; }));
}

// The core stop waits on the count: a worker stopped right after its start must already count.
TEST(ThreadGroup, AStartedWorkerCountsBeforeItsThreadRuns) {
    const std::int32_t before = runningWorkerCount();
    HeldWorker worker;
    ASSERT_TRUE(worker.start());
    // Read without polling: the worker is held on its latch, so the count cannot have dropped
    // again. A failure here must not end the test, or the release below would be skipped.
    EXPECT_EQ(runningWorkerCount(), before + 1);
    worker.release.count_down();
    EXPECT_TRUE(waitUntil([&] { return runningWorkerCount() == before; }));
}

TEST(ThreadGroup, WorkersEndWhenTheirGroupIsShutDown) {
    const std::int32_t before = runningWorkerCount();
    SummingWorker first;
    SummingWorker second("Second");
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    EXPECT_EQ(first.queue(), second.queue());

    for (int i = 1; i <= 100; ++i) EXPECT_TRUE(first.push(std::make_shared<int>(i)));
    // 1 + 2 + ... + 100 = 100 * 101 / 2 = 5050. Which worker takes which item is open, so only the
    // two sums together are fixed.
    EXPECT_TRUE(waitUntil([&] { return first.sum + second.sum == 5050; }));
    EXPECT_TRUE(waitUntil([&] { return runningWorkerCount() == before + 2; }))
        << "both workers count while they run";

    ConsumerGroup::shutdown();
    EXPECT_TRUE(
        waitUntil([&] { return first.finished && second.finished && runningWorkerCount() == before; }));
    EXPECT_FALSE(first.push(std::make_shared<int>(1))) << "a push after the stop is refused";
}

TEST(ThreadGroup, StartReportsARefusedThread) {
    OSUpdateHandle worker("");
    test::ThreadCreationFailure failure;
    if (!failure.works()) GTEST_SKIP() << "this platform still creates threads with a huge default stack";
    const std::int32_t before = runningWorkerCount();
    EXPECT_FALSE(worker.start());
    // A refused start must not leave the count raised, or a stop that waits on it would wait for a
    // thread that does not exist.
    EXPECT_EQ(runningWorkerCount(), before);
}

TEST(ThreadGroup, HardwareConcurrencyIsAtLeastOne) {
    // The standard library may report 0 when it cannot tell.
    EXPECT_GE(hardwareConcurrency(), 1u);
}

}  // namespace
}  // namespace nimbora
