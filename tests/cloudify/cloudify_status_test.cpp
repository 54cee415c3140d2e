/*
 * Checks two kinds of bookkeeping: the busy state and latest progress values kept for each uuid,
 * and the counter a job waits on until its items are gone. The busy state and values are reached
 * through free functions keyed by uuid, so the tests make fresh uuids to start from nothing. The
 * counter tests hold one token per item, wait on a second thread, and tell a blocked wait from a
 * finished one by the two time bounds below.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/cloudify/CloudifyStatus.h"
#include "core/cloudify/WorkItemCounter.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/UuidGenerator.h"
#include "tests/support/stores/CoreMessageRecorder.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;

// A wait that is meant not to end is given this long to show that it does not.
constexpr auto kStatusStillWaiting = 50ms;
// A wait that is meant to end: a generous bound.
constexpr auto kStatusWaitEnds = 10s;

// A folder is busy while its scan runs or its count is above zero. With the scan set, one item
// counted and the scan cleared, the count of 1 still keeps it busy.
TEST(CloudifyStatus, BusyWhileScanningOrWhileResultsAreDue) {
    struct Case {
        const char* name;
        std::vector<void (*)(const std::string&)> steps;
        bool busy;
    };
    const std::vector<Case> cases = {
        {"never seen", {}, false},
        {"scanning", {setCloudifyScanning}, true},
        {"scan ended", {setCloudifyScanning, clearCloudifyScanning}, false},
        {"a result due", {incrementPendingItems}, true},
        {"the result taken", {incrementPendingItems, decrementPendingItems}, false},
        {"scan ended, a result due",
         {setCloudifyScanning, incrementPendingItems, clearCloudifyScanning},
         true},
        {"results taken, still scanning",
         {setCloudifyScanning, incrementPendingItems, incrementPendingItems, decrementPendingItems,
          decrementPendingItems},
         true},
        // The walker counts a file before it queues it and takes the count back when the queue
        // refuses it: the count never goes below zero and the folder ends idle.
        {"a refused push taken back",
         {setCloudifyScanning, incrementPendingItems, decrementPendingItems, clearCloudifyScanning},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // State outlives a row, so each row takes its own uuid; otherwise counts and scan flags
        // from earlier rows would show up here.
        const std::string uuid = generateUuidString();
        for (const auto step : c.steps) step(uuid);
        EXPECT_EQ(isCloudifyBusy(uuid), c.busy);
        EXPECT_EQ(isCloudifyBusy(uuid), c.busy);  // a lookup changes nothing
    }
}

TEST(CloudifyStatus, EveryMessageCarriesTheFoldersLatestValues) {
    test::CoreMessageRecorder recorder;
    const std::string uuid = generateUuidString();
    const std::string other = generateUuidString();
    postCloudifyProgress(uuid, kCloudifyStarting,
                         {{"uuid", uuid}, {"startPath", "/a/b"}, {"sentBytes", "0"}, {"totalBytes", "0"}});
    // Posted between the first folder's messages: its single value must neither reach them nor
    // pick up theirs.
    postCloudifyProgress(other, kCloudifyStarting, {{"uuid", other}});
    postCloudifyProgress(uuid, kCloudifyProgress, {{"sentBytes", "512"}});
    // No new values are given, yet the message must carry all those posted before.
    postCloudifyProgress(uuid, kCloudifyPaused, {});
    postCloudifyProgress(uuid, kCloudifyProgress, {{"totalBytes", "4096"}, {"queuedBytes", "4096"}});

    const ProgressValues started{
        {"uuid", uuid}, {"startPath", "/a/b"}, {"sentBytes", "0"}, {"totalBytes", "0"}};
    // Each snapshot builds on the one before: sentBytes goes from 0 to 512, then totalBytes from 0
    // to 4096 while queuedBytes appears for the first time.
    ProgressValues sent = started;
    sent["sentBytes"] = "512";
    ProgressValues ended = sent;
    ended["totalBytes"] = "4096";
    ended["queuedBytes"] = "4096";
    const std::vector<test::CoreMessageRecorder::Delivery> got = recorder.deliveries();
    // Fatal, because the loop below indexes the deliveries by position.
    ASSERT_EQ(got.size(), 5u);
    const std::vector<std::pair<int, ProgressValues>> expected = {
        {kCloudifyStarting, started}, {kCloudifyStarting, {{"uuid", other}}},
        {kCloudifyProgress, sent},    {kCloudifyPaused, sent},
        {kCloudifyProgress, ended},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].message, expected[i].first);
        EXPECT_EQ(got[i].arguments, expected[i].second);
    }
}

// A job's counter with `count` items in flight.
struct CountedItems {
    std::shared_ptr<WorkItemCounter> counter = std::make_shared<WorkItemCounter>();
    std::vector<std::shared_ptr<WorkItemCounterRegistration>> tokens;

    explicit CountedItems(int count) {
        for (int i = 0; i < count; ++i)
            tokens.push_back(std::make_shared<WorkItemCounterRegistration>(counter));
    }
    // std::launch::async is needed: a deferred wait would not start, and wait_for would report it
    // as deferred. The future's destructor blocks until the thread returns, so the wait must be
    // ended before the future goes.
    std::future<void> waiter() const {
        return std::async(std::launch::async, [c = counter] { c->waitUntilZero(); });
    }
};

TEST(WorkItemCounter, TheWaitEndsWhenTheLastTokenGoes) {
    CountedItems items(3);
    EXPECT_EQ(items.counter->count(), 3);
    std::future<void> waiting = items.waiter();
    items.tokens.pop_back();
    items.tokens.pop_back();
    EXPECT_EQ(waiting.wait_for(kStatusStillWaiting), std::future_status::timeout);
    items.tokens.clear();  // as when a cancel drops the last queued items with their tokens
    EXPECT_EQ(waiting.wait_for(kStatusWaitEnds), std::future_status::ready);
    EXPECT_EQ(items.counter->count(), 0);
    items.counter->waitUntilZero();  // returns at once at zero
}

TEST(WorkItemCounter, ShutdownEndsTheWaitWithTokensLeftAndForGood) {
    CountedItems items(2);
    std::future<void> waiting = items.waiter();
    EXPECT_EQ(waiting.wait_for(kStatusStillWaiting), std::future_status::timeout);
    items.counter->shutdown();
    EXPECT_EQ(waiting.wait_for(kStatusWaitEnds), std::future_status::ready);
    items.counter->shutdown();  // a second call changes nothing
    items.tokens.push_back(std::make_shared<WorkItemCounterRegistration>(items.counter));
    // Shutdown neither clears the count nor stops counting: two tokens kept and one added make 3,
    // and a new wait still returns.
    EXPECT_EQ(items.counter->count(), 3);
    EXPECT_EQ(items.waiter().wait_for(kStatusWaitEnds), std::future_status::ready);
}

}  // namespace
}  // namespace nimbora
