/*
 * Exercises a cache of fixed entry capacity that drops the least recently used entry when a put
 * exceeds it. Both get and put make an entry the most recent, so the lookups inside the checks are
 * themselves part of the sequence. Values are shared pointers, and a miss comes back as null.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/BlockMemoryCache.h"

namespace nimbora {
namespace {

BlockData share(const std::string& text) {
    return std::make_shared<const std::string>(text);
}

TEST(BlockMemoryCacheTest, ForgetsTheLeastRecentlyUsedEntryFirst) {
    BlockMemoryCache cache(3);
    cache.put("a", share("1"));
    cache.put("b", share("2"));
    cache.put("c", share("3"));
    BlockData data = cache.get("a");  // "a" becomes the most recent
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data, "1");
    // From newest to oldest the order is now a, c, b, so b goes.
    cache.put("d", share("4"));  // forgets "b"
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get("b"), nullptr);
    // This lookup also counts as a use and gives a, d, c. Replacing c then gives c, a, d, which
    // leaves d as the one to drop.
    EXPECT_NE(cache.get("a"), nullptr);
    cache.put("c", share("33"));  // replacing refreshes
    cache.put("e", share("5"));   // forgets "d"
    EXPECT_EQ(cache.get("d"), nullptr);
    data = cache.get("c");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data, "33");
    cache.erase("c");
    cache.erase("missing");
    EXPECT_EQ(cache.get("c"), nullptr);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(BlockMemoryCacheTest, HoldsAtMostItsCapacity) {
    BlockMemoryCache cache(128);
    for (int i = 0; i < 129; ++i) cache.put(std::to_string(i), share(std::string(10, 'x')));
    EXPECT_EQ(cache.size(), 128u);
    EXPECT_EQ(cache.get("0"), nullptr);
    EXPECT_NE(cache.get("1"), nullptr);
    EXPECT_NE(cache.get("128"), nullptr);
}

TEST(BlockMemoryCacheTest, HandsOutTheStoredBytesWithoutCopying) {
    BlockMemoryCache cache(2);
    const BlockData data = share("block");
    cache.put("a", data);
    // A copy would hold equal text too, so the addresses are compared.
    EXPECT_EQ(cache.get("a").get(), data.get());
}

// Threads putting, replacing and reading overlapping identifiers while entries are forgotten: every
// read finds the data put under its identifier, and the cache never holds more than its capacity.
TEST(BlockMemoryCacheTest, ThreadsPuttingAndReadingSeeOnlyTheirIdentifiersData) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    BlockMemoryCache cache(16);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&cache, &wrong, t] {
            for (int i = 0; i < kRounds; ++i) {
                // 7 and 40 share no factor, so a thread passes through all 40 identifiers in 40
                // rounds. With room for 16, entries keep being dropped.
                const std::string id = std::to_string((i * 7 + t) % 40);
                cache.put(id, share(id + "/" + std::to_string(t)));
                const BlockData data = cache.get(std::to_string((i * 3 + t * 5) % 40));
                // Null is a valid result, since other puts may have pushed the entry out. Only the
                // part before the slash is compared, because any thread may have stored the value
                // last.
                if (data != nullptr &&
                    data->substr(0, data->find('/')) != std::to_string((i * 3 + t * 5) % 40))
                    wrong = true;
                if (cache.size() > 16) wrong = true;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(wrong);
    EXPECT_EQ(cache.size(), 16u);
}

}  // namespace
}  // namespace nimbora
