/*
 * Exercises a thread-safe queue assembled from a serving order (arrival, priority or round robin
 * by key) and an optional capacity limit. Producers wait in push while the queue is full,
 * consumers wait in pop while nothing can be served, and shutdown() releases both. Waiting is
 * shown with helper threads: a future that is still not ready after kStillBlocked counts as
 * blocked, and the test then makes the change that should free it. A blocked thread has to be
 * released before its future is destroyed, because the destructor of a future from std::async
 * waits for the thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/ConcurrentWorkQueue.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// Taking the capacity as a parameter lets a test fill the queue with one or two pushes.
template <std::size_t N>
using SmallFifo = ConcurrentWorkQueue<WorkQueueAdapter_MaxCapacity<WorkQueue_FIFO<std::string>, N>>;
// The limit counts the items of all keys together, blocked ones included: with N = 2, two items
// under "a" also make a push under "b" wait.
template <std::size_t N>
using SmallRoundRobin =
    ConcurrentWorkQueue<WorkQueueAdapter_MaxCapacity<WorkQueue_RoundRobin<WorkQueue_FIFO<std::string>>, N>>;
using RoundRobin = SmallRoundRobin<kWorkQueueCapacity>;

// A thread that is meant to stay blocked is given this long to show that it does not finish.
constexpr auto kStillBlocked = 50ms;

// Shuts the queue down when a test ends early, so that no helper thread stays blocked on it.
template <class Queue>
struct ShutdownOnExit {
    Queue& queue;
    // Declare the guard after the futures it protects. Locals are destroyed in reverse order, so
    // the shutdown then comes first and the futures' destructors find their threads released.
    ~ShutdownOnExit() { queue.shutdown(); }
};

// Pops `count` items (all that are queued by default); stops early when a pop fails.
template <class Queue>
std::vector<std::string> take(Queue& queue, std::size_t count = SIZE_MAX) {
    // size() also counts the items of blocked keys, which pop cannot serve. With a blocked key in
    // the queue, pass a count, or the last pops would wait for good.
    if (count == SIZE_MAX) count = queue.size();
    std::vector<std::string> out;
    // The count is tested before pop is called, so the loop does not start a pop that would wait
    // on an emptied queue.
    for (std::string item; out.size() < count && queue.pop(item, true);) out.push_back(item);
    return out;
}

TEST(ConcurrentWorkQueue, FifoServesInArrivalOrder) {
    SmallFifo<8> queue;
    for (const char* item : {"x", "y", "z"}) EXPECT_TRUE(queue.push(item));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(take(queue), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(ConcurrentWorkQueue, PriorityServesSmallestUnsignedValueFirst) {
    BoundedPriorityWorkQueue<std::string> queue;
    queue.push("five", 5);
    queue.push("zero", 0);
    queue.push("three", 3);
    EXPECT_EQ(take(queue), (std::vector<std::string>{"zero", "three", "five"}));

    // These two values would be negative if compared as signed numbers, and would then be served
    // before 7.
    queue.push("top bit", std::uint64_t{1} << 63);
    queue.push("max", UINT64_MAX);
    queue.push("seven", 7);
    EXPECT_EQ(take(queue), (std::vector<std::string>{"seven", "top bit", "max"}));
}

TEST(ConcurrentWorkQueue, RoundRobinServesOneItemPerKeyInTurn) {
    RoundRobin queue;
    queue.push("a1", "a");
    queue.push("a2", "a");
    queue.push("a3", "a");
    queue.push("b1", "b");
    EXPECT_EQ(queue.keySize("a"), 3u);
    EXPECT_EQ(queue.keySize("missing"), 0u);
    // The turn passes from "a" to "b" after a1. Once b1 is gone "b" has nothing left, so a2 and a3
    // follow each other.
    EXPECT_EQ(take(queue), (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
    EXPECT_EQ(queue.keySize("a"), 0u);
}

TEST(ConcurrentWorkQueue, RoundRobinBlockedKeyHoldsItsItemsUntilUnblocked) {
    RoundRobin queue;
    queue.push("a1", "a");
    queue.push("a2", "a");
    queue.push("b1", "b");
    queue.blockKey("a");
    // The count is needed here: size() is 3, but only b1 can be served while "a" is blocked.
    EXPECT_EQ(take(queue, 1), (std::vector<std::string>{"b1"}));

    // "a" holds the only items: a consumer waits until the key is unblocked.
    auto consumer = std::async(std::launch::async, [&] {
        std::string item;
        return queue.pop(item, true) ? item : std::string("failed");
    });
    ShutdownOnExit<RoundRobin> guard{queue};
    EXPECT_EQ(consumer.wait_for(kStillBlocked), std::future_status::timeout);
    // The held items still count towards the size while the consumer waits.
    EXPECT_EQ(queue.size(), 2u);
    queue.unblockKey("a");
    EXPECT_EQ(consumer.get(), "a1");
    EXPECT_EQ(take(queue), (std::vector<std::string>{"a2"}));
}

TEST(ConcurrentWorkQueue, RoundRobinRemoveKey) {
    RoundRobin queue;
    for (const char* key : {"a", "b", "c"}) {
        queue.push(std::string(key) + "1", key);
        queue.push(std::string(key) + "2", key);
    }
    std::string item;
    ASSERT_TRUE(queue.pop(item, true));
    EXPECT_EQ(item, "a1");  // the cursor now stands at "b"
    // Removing the key whose turn it is must hand the turn to "c" and not back to "a", which gives
    // c1, a2, c2 below. Removing an unknown key changes nothing.
    queue.removeKey("b");
    queue.removeKey("absent");
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.keySize("b"), 0u);
    EXPECT_EQ(take(queue), (std::vector<std::string>{"c1", "a2", "c2"}));
}

TEST(ConcurrentWorkQueue, RoundRobinNewKeyIsServedNextWhenEveryKeyIsBlocked) {
    RoundRobin queue;
    queue.push("a1", "a");
    queue.push("c1", "c");
    queue.blockKey("a");
    queue.blockKey("c");
    queue.push("b1", "b");
    queue.push("d1", "d");
    // The turn skips the blocked "a" and "c", and the new keys follow in the order they came.
    // Taking just two leaves a1 and c1 held.
    EXPECT_EQ(take(queue, 2), (std::vector<std::string>{"b1", "d1"}));
    EXPECT_EQ(queue.size(), 2u);
    queue.removeKey("a");  // a blocked key is removed with its items
    queue.unblockKey("c");
    EXPECT_EQ(take(queue), (std::vector<std::string>{"c1"}));
}

// A block is a mark on the key, apart from its items: it holds items that arrive after it, even
// when the key held nothing when it was blocked or was drained since; unblocking or removing the
// key clears it.
TEST(ConcurrentWorkQueue, RoundRobinBlockedMarkOutlivesTheKeysItems) {
    struct Case {
        const char* name;
        std::vector<std::string>
            steps;  // "push <key>", "block <key>", "unblock <key>", "remove <key>", "pop"
        std::vector<std::string> served;  // what can be taken afterwards, in order
        std::size_t heldInA;              // items of "a" that stay queued
    };
    const std::vector<Case> cases = {
        {"blocked before its first item", {"block a", "push a", "push b"}, {"b2"}, 1},
        {"blocked after being drained", {"push a", "pop", "block a", "push a", "push b"}, {"b3"}, 1},
        {"blocked, then unblocked while empty",
         {"block a", "unblock a", "push a", "push b"},
         {"a1", "b2"},
         0},
        {"blocked, then removed while empty", {"block a", "remove a", "push a"}, {"a1"}, 0},
        {"blocked with items, then removed", {"push a", "block a", "remove a", "push a"}, {"a2"}, 0},
        {"only the blocked key is held", {"block a", "push b", "push a", "push c"}, {"b1", "c3"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoundRobin queue;
        // One counter numbers the pushes across all keys, so "push a" then "push b" queues a1 and
        // b2. A served name therefore tells which push it came from.
        int pushed = 0;
        std::vector<std::string> popped;
        for (const std::string& step : c.steps) {
            // For "pop" there is no space: find returns npos, adding 1 wraps to 0, and the key
            // becomes the whole word, which that branch does not use.
            const std::string key = step.substr(step.find(' ') + 1);
            if (step.starts_with("push ")) {
                queue.push(key + std::to_string(++pushed), key);
            } else if (step.starts_with("block ")) {
                queue.blockKey(key);
            } else if (step.starts_with("unblock ")) {
                queue.unblockKey(key);
            } else if (step.starts_with("remove ")) {
                queue.removeKey(key);
            } else {
                std::string item;
                ASSERT_TRUE(queue.pop(item, true));
            }
        }
        std::vector<std::string> served;
        // Stops at the expected number, since one more pop would wait on the blocked key's items.
        while (served.size() < c.served.size()) {
            std::string item;
            ASSERT_TRUE(queue.pop(item, true));
            served.push_back(item);
        }
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(queue.keySize("a"), c.heldInA);
        // Nothing else can be taken now: what is left belongs to the blocked key.
        auto consumer = std::async(std::launch::async, [&] {
            std::string item;
            return queue.pop(item, true) ? item : std::string("none");
        });
        EXPECT_EQ(consumer.wait_for(kStillBlocked), std::future_status::timeout);
        // Has to come before get(), which would otherwise wait for a consumer that nothing wakes.
        // The pop then fails even where "a" still holds an item, hence "none".
        queue.shutdown();
        EXPECT_EQ(consumer.get(), "none");
    }
}

TEST(ConcurrentWorkQueue, PushBeyondCapacityBlocksUntilAPopAndOnePopFreesOneProducer) {
    SmallFifo<2> queue;
    ASSERT_TRUE(queue.push("1"));
    ASSERT_TRUE(queue.push("2"));

    std::atomic<int> pushed{0};
    // The counter rises only after push has returned, so it tells how many producers got through,
    // not how many have started.
    auto producer = [&](std::string item) {
        const bool ok = queue.push(std::move(item));
        pushed.fetch_add(1);
        return ok;
    };
    // Either producer may reach the queue first, so the checks below count pushes and do not look
    // at which item went in.
    auto first = std::async(std::launch::async, producer, "3");
    auto second = std::async(std::launch::async, producer, "4");
    ShutdownOnExit<SmallFifo<2>> guard{queue};
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_EQ(pushed, 0) << "a push into a full queue returned";

    std::string item;
    ASSERT_TRUE(queue.pop(item, true));
    EXPECT_EQ(item, "1");
    ASSERT_TRUE(waitUntil([&] { return pushed == 1; }));
    // Gives the second producer time to slip through wrongly. The queue is full again by now,
    // holding "2" and one new item, so it must still be waiting.
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_EQ(pushed, 1) << "one pop freed more than one producer";
    EXPECT_EQ(queue.size(), 2u);

    ASSERT_TRUE(queue.pop(item, true));
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(queue.size(), 2u);
}

TEST(ConcurrentWorkQueue, FullQueueAtTheCoreCapacityBlocksAPush) {
    BoundedFifoWorkQueue<int> queue;
    // Fills the queue exactly, with the values from 0 to kWorkQueueCapacity - 1. The next push, of
    // -1, is the first to find no room.
    for (std::size_t i = 0; i < kWorkQueueCapacity; ++i) ASSERT_TRUE(queue.push(static_cast<int>(i)));
    auto producer = std::async(std::launch::async, [&] { return queue.push(-1); });
    ShutdownOnExit<BoundedFifoWorkQueue<int>> guard{queue};
    EXPECT_EQ(producer.wait_for(kStillBlocked), std::future_status::timeout);
    int item = 0;
    ASSERT_TRUE(queue.pop(item, true));
    EXPECT_EQ(item, 0);
    EXPECT_TRUE(producer.get());
    EXPECT_EQ(queue.size(), kWorkQueueCapacity);
}

TEST(ConcurrentWorkQueue, ShutdownWakesEveryBlockedProducerAndConsumerAndRefusesLaterPushes) {
    // Full, and nothing can be taken: producers wait for room while consumers wait for an item.
    SmallRoundRobin<2> queue;
    queue.push("a1", "a");
    queue.push("a2", "a");
    queue.blockKey("a");

    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] { return queue.push("late", "b"); }));
        waiters.push_back(std::async(std::launch::async, [&] {
            std::string item;
            return queue.pop(item, true);
        }));
    }
    // A failed expectation here lets the test go on to shutdown(). Leaving early would destroy the
    // futures while their threads were still blocked.
    for (auto& waiter : waiters) EXPECT_EQ(waiter.wait_for(kStillBlocked), std::future_status::timeout);

    queue.shutdown();
    for (auto& waiter : waiters) EXPECT_FALSE(waiter.get());
    queue.shutdown();  // a second call does nothing

    EXPECT_FALSE(queue.push("after", "c"));
    // Still the two items of "a": none of the pushes that were waiting, nor the one after the
    // shutdown, got in.
    EXPECT_EQ(queue.size(), 2u);
    std::string item = "untouched";
    EXPECT_FALSE(queue.pop(item, true));
    EXPECT_FALSE(queue.pop(item, false));  // the only items are blocked
    EXPECT_EQ(item, "untouched");
}

TEST(ConcurrentWorkQueue, ShutDownQueueDrainsOnlyForConsumersThatAskForIt) {
    SmallFifo<8> queue;
    queue.push("x");
    queue.push("y");
    queue.shutdown();
    std::string item;
    // With true, pop gives up once the queue is shut down, even if items remain. With false it
    // serves what is left and fails only when nothing can be taken.
    EXPECT_FALSE(queue.pop(item, true));
    EXPECT_TRUE(queue.pop(item, false));
    EXPECT_EQ(item, "x");
    EXPECT_TRUE(queue.pop(item, false));
    EXPECT_EQ(item, "y");
    EXPECT_FALSE(queue.pop(item, false));
}

TEST(ConcurrentWorkQueue, UnboundedQueueNeverBlocksAPush) {
    // There is no capacity adapter around the FIFO, so even one item more than the usual capacity
    // goes in without a wait.
    ConcurrentWorkQueue<WorkQueue_FIFO<int*>> events;
    int event = 0;
    for (std::size_t i = 0; i < kWorkQueueCapacity + 1; ++i) ASSERT_TRUE(events.push(&event));
    EXPECT_EQ(events.size(), kWorkQueueCapacity + 1);
}

TEST(ConcurrentWorkQueue, TryPushNeverWaits) {
    SmallFifo<1> queue;
    EXPECT_TRUE(queue.tryPush("1"));
    EXPECT_FALSE(queue.tryPush("2"));  // full: refused at once
    EXPECT_EQ(take(queue), (std::vector<std::string>{"1"}));
    queue.shutdown();
    EXPECT_FALSE(queue.tryPush("3"));
    EXPECT_EQ(queue.size(), 0u);
}

// A consumer that takes its first item and then whatever is queued at that moment always ends on
// a batch boundary: pushAll's items enter together.
TEST(ConcurrentWorkQueue, PushAllQueuesABatchAsOne) {
    // Items that can only be moved show that pushAll takes them out of the batch and makes no
    // copies.
    ConcurrentWorkQueue<WorkQueue_FIFO<std::unique_ptr<int>>> queue;
    constexpr int kBatches = 300;
    constexpr int kBatchSize = 7;
    std::thread producer([&] {
        for (int b = 0; b < kBatches; ++b) {
            std::vector<std::unique_ptr<int>> batch;
            for (int i = 0; i < kBatchSize; ++i) batch.push_back(std::make_unique<int>(b * kBatchSize + i));
            EXPECT_TRUE(queue.pushAll(batch));
            EXPECT_TRUE(batch.empty());
        }
    });
    int next = 0;
    while (next < kBatches * kBatchSize) {
        std::unique_ptr<int> item;
        ASSERT_TRUE(queue.pop(item, true));
        // This thread is the only consumer, so the items counted here cannot vanish and the pops
        // below need not wait. With one batch queued, the first pop leaves 6 and next ends at 7;
        // with two batches it leaves 13 and next ends at 14.
        const std::size_t more = queue.size();
        ASSERT_EQ(*item, next++);
        for (std::size_t i = 0; i < more; ++i) {
            ASSERT_TRUE(queue.pop(item, true));
            ASSERT_EQ(*item, next++);
        }
        EXPECT_EQ(next % kBatchSize, 0) << "a take ended inside a batch";
    }
    producer.join();

    queue.shutdown();
    std::vector<std::unique_ptr<int>> late;
    late.push_back(std::make_unique<int>(-1));
    EXPECT_FALSE(queue.pushAll(late));
    // A refused batch is emptied as well, so a caller cannot offer the same items again.
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(queue.size(), 0u);
}

// Many producers and consumers on a small round-robin queue: every item is served exactly once.
TEST(ConcurrentWorkQueue, ConcurrentProducersAndConsumersLoseNothing) {
    // Room for 16 of the 8000 items makes it likely that producers and consumers both have to wait
    // during the run.
    SmallRoundRobin<16> queue;
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kItems = 2000;

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            // Each number is unique and serves as the index into served: item 5 of producer 3 is
            // "6005", queued under key "3".
            for (int i = 0; i < kItems; ++i)
                EXPECT_TRUE(queue.push(std::to_string(p * kItems + i), std::to_string(p)));
        });
    }
    std::vector<std::atomic<int>> served(kProducers * kItems);
    std::atomic<int> total{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&] {
            std::string item;
            while (queue.pop(item, true)) {
                served[std::stoi(item)].fetch_add(1);
                total.fetch_add(1);
            }
        });
    }
    for (auto& producer : producers) producer.join();
    // The total must be reached before the shutdown, because pop(item, true) would then leave
    // queued items unserved. On a timeout the test still goes on, so the consumers are released
    // and joined; destroying a joinable std::thread ends the process.
    EXPECT_TRUE(waitUntil([&] { return total == kProducers * kItems; }));
    queue.shutdown();
    for (auto& consumer : consumers) consumer.join();
    for (const auto& count : served) EXPECT_EQ(count, 1);
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace nimbora
