/*
 * Checks the process-wide configuration store: how it accounts for cache usage against a limit,
 * that there is one instance of it, and that its configuration cache loads. The store outlives
 * each test, so the tests that change usage or limit undo this before they end. The eviction test
 * sets the limit through the store and watches the result in the block cache, which shows that the
 * two work on the same usage figure.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/session/ConfigStore.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora {
namespace {

using test::counterValue;
using test::testBlockData;
using test::testBlockId;

class ConfigStoreTest : public test::StoreFolderTest {
  protected:
    ConfigStore& config() { return *SafeSingleton<ConfigStore>::instance(); }
    // Reaches an absolute usage through a signed addition of the difference: with 500 in use,
    // setUsage(40) adds -460.
    void setUsage(std::int64_t usage) {
        config().addCacheUsage(usage - static_cast<std::int64_t>(config().getCacheUsage()));
    }
};

TEST_F(ConfigStoreTest, FreeSpaceIsTheLimitMinusTheUsageOrMinusOneWithoutALimit) {
    const auto original = static_cast<std::int64_t>(config().getCacheUsage());
    const struct {
        std::uint64_t limit;
        std::int64_t usage;
        // -1 has two readings: a limit of 0 gives it at both usages tried, and so does a limit of
        // 100 exceeded by one byte at 101.
        std::int64_t free;
    } cases[] = {{0, 0, -1}, {0, 500, -1}, {100, 101, -1}, {100, 150, -50}, {100, 40, 60}, {100, 100, 0}};
    for (const auto& c : cases) {
        // Usage drops to zero before the limit changes, because setting a limit below the usage
        // evicts blocks: without this, the 150 left by one row would meet the next row's limit of
        // 100.
        setUsage(0);
        config().setCacheSize(c.limit);
        setUsage(c.usage);
        EXPECT_EQ(config().getFreeCacheSpace(), c.free) << c.limit << " " << c.usage;
        EXPECT_EQ(config().getCacheSizeLimit(), c.limit);
    }
    setUsage(0);
    config().setCacheSize(0);
    setUsage(original);
}

TEST_F(ConfigStoreTest, AddCacheUsageAddsSignedAmountsAndReturnsTheUsage) {
    const auto usage = static_cast<std::int64_t>(config().getCacheUsage());
    EXPECT_EQ(config().addCacheUsage(1000), usage + 1000);
    EXPECT_EQ(config().addCacheUsage(-400), usage + 600);
    EXPECT_EQ(config().addCacheUsage(-600), usage);
    EXPECT_EQ(static_cast<std::int64_t>(config().getCacheUsage()), usage);
}

TEST_F(ConfigStoreTest, LoweringTheLimitBelowTheUsageEvictsFromTheCacheStore) {
    CacheManager& cache = *blockCache();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(testBlockId(100 + i));
        ASSERT_TRUE(cache.putBlock(ids.back(), testBlockData(i, 2000)));
    }
    cache.waitForMaintenance();
    cache.saveConfig(true);
    cache.loadConfig();  // the three become eviction candidates
    auto present = [&] {
        int count = 0;
        for (const std::string& id : ids) count += cache.contains(id) ? 1 : 0;
        return count;
    };

    const std::uint64_t usage = config().getCacheUsage();
    const std::int64_t sizeCounter = counterValue("CacheSize");
    EXPECT_EQ(config().setCacheSize(usage), usage);
    EXPECT_EQ(present(), 3);
    EXPECT_EQ(counterValue("CacheSize"), sizeCounter + static_cast<std::int64_t>(usage));

    config().setCacheSize(usage - 1);  // one byte to free: one block goes
    EXPECT_EQ(present(), 2);
    // A block of 2000 data bytes counts as 2004 in the usage, so freeing a single byte costs a
    // whole block.
    EXPECT_EQ(config().getCacheUsage(), usage - 2004);

    config().setCacheSize(0);  // lifting the limit evicts nothing
    EXPECT_EQ(present(), 2);
    for (const std::string& id : ids) cache.removeBlock(id);
    cache.waitForMaintenance();
}

TEST_F(ConfigStoreTest, InstanceIsOneObjectAndTheAccountStartsEmpty) {
    std::vector<ConfigStore*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed; t is captured by value because the loop goes on changing it.
        threads.emplace_back([&seen, t] { seen[t] = SafeSingleton<ConfigStore>::instance(); });
    }
    for (std::thread& thread : threads) thread.join();
    for (ConfigStore* store : seen) EXPECT_EQ(store, &config());
    EXPECT_EQ(config().getUserUuid(), "");
    EXPECT_EQ(config().getDataKey(), "");
}

TEST_F(ConfigStoreTest, LoadConfigCacheLoadsTheConfigStore) {
    config().loadConfigCache();
    EXPECT_TRUE(config().configCache().indexLoaded());
    EXPECT_EQ(config().configCache().folder().filename(), "config");
}

}  // namespace
}  // namespace nimbora
