#include <gtest/gtest.h>

#include <string>

#include "core/blockstore/BlockMemoryCache.h"

namespace nimbora {
namespace {

TEST(BlockMemoryCacheTest, ForgetsTheLeastRecentlyUsedEntryFirst) {
    BlockMemoryCache cache(3);
    cache.put("a", "1");
    cache.put("b", "2");
    cache.put("c", "3");
    std::string data;
    ASSERT_TRUE(cache.get("a", data));  // "a" becomes the most recent
    EXPECT_EQ(data, "1");
    cache.put("d", "4");  // forgets "b"
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.get("b", data));
    EXPECT_TRUE(cache.get("a", data));
    cache.put("c", "33");  // replacing refreshes
    cache.put("e", "5");   // forgets "d"
    EXPECT_FALSE(cache.get("d", data));
    ASSERT_TRUE(cache.get("c", data));
    EXPECT_EQ(data, "33");
    cache.erase("c");
    cache.erase("missing");
    EXPECT_FALSE(cache.get("c", data));
    EXPECT_EQ(cache.size(), 2u);
}

TEST(BlockMemoryCacheTest, HoldsAtMostItsCapacity) {
    BlockMemoryCache cache(128);
    for (int i = 0; i < 129; ++i) cache.put(std::to_string(i), std::string(10, 'x'));
    EXPECT_EQ(cache.size(), 128u);
    std::string data;
    EXPECT_FALSE(cache.get("0", data));
    EXPECT_TRUE(cache.get("1", data));
    EXPECT_TRUE(cache.get("128", data));
}

}  // namespace
}  // namespace nimbora
