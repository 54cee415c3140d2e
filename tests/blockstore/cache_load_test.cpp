/*
 * Checks how a CacheManager takes stock of a store folder left by an earlier run. Block files and
 * an index are planted straight on disk, a store is built over them, and loadConfig() must bring
 * its records, scores and byte total in line with the files. A block of n data bytes takes n + 4
 * on disk, which explains the expected totals. The count behind cacheUsage() is shared between
 * stores, so it is compared with a value taken beforehand. The last test turns to the shared
 * stores and how they are first reached.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheIndexFile.h"
#include "core/blockstore/CacheManager.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;
using test::testBlockData;
using test::testBlockId;

const LocalTime kIndexedAt = parseIsoBasic("20200101T000000").value();

class CacheLoadTest : public test::StoreFolderTest {
  protected:
    // Sum of the sizes of the block files (no extension) below `folder`.
    static std::uint64_t bytesOnDisk(const fs::path& folder) {
        // Call this only while no thread changes the folder: a file that vanishes during the walk
        // can make the iterator or file_size() throw.
        std::uint64_t bytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            // The index and the temporaries have an extension, so they stay out of the sum, as
            // they stay out of totalBytes().
            if (entry.is_regular_file() && !entry.path().has_extension()) bytes += entry.file_size();
        }
        return bytes;
    }
};

TEST_F(CacheLoadTest, LoadReadsTheIndexAndCountsEveryBlockFile) {
    const fs::path folder = storeFolder("cache");
    const std::string a = testBlockId(1), b = testBlockId(2), c = testBlockId(3), deleted = testBlockId(4);
    test::plantBlock(folder, a, testBlockData(1, 100));
    test::plantBlock(folder, b, testBlockData(2, 200));
    test::plantBlock(folder, c, testBlockData(3, 300));
    std::string index;
    // The fields are first access, last access, score and hits; each line gets different values so
    // that a mixed-up field or block shows.
    appendIndexLine(index, a, ExpirationRecord{kIndexedAt, kIndexedAt + std::chrono::seconds(5), 0.5f, 7});
    appendIndexLine(index, b, ExpirationRecord{kIndexedAt, kIndexedAt, 0.25f, 2});
    appendIndexLine(index, deleted, ExpirationRecord{kIndexedAt, kIndexedAt, 0.1f, 1});
    test::writeFile(folder / "cacheConfig.dat", index);

    const std::uint64_t usage = cacheUsage().getCacheUsage();
    // Five hours after the indexed times, so a record made during the load can be told from one
    // read from the index.
    test::FakeClock clock(kIndexedAt + std::chrono::hours(5));
    CacheManager store("cache", clock.clock());
    EXPECT_FALSE(store.indexLoaded());
    store.loadConfig();
    EXPECT_TRUE(store.indexLoaded());

    ASSERT_TRUE(store.record(a));
    EXPECT_EQ(store.record(a)->hits, 7u);
    EXPECT_EQ(store.record(a)->lastAccess, kIndexedAt + std::chrono::seconds(5));
    ASSERT_TRUE(store.record(c));
    // Block c has a file but no index line: the load gives it a fresh record with one hit at the
    // current time, and no entry in the score list.
    EXPECT_EQ(store.record(c)->hits, 1u);
    EXPECT_EQ(store.record(c)->firstAccess, clock.now());
    // The reverse case: an index line whose file is gone leaves no record.
    EXPECT_FALSE(store.record(deleted));
    EXPECT_EQ(store.scoreList(), (CacheManager::ScoreList{{a, 0.5f}, {b, 0.25f}}));
    // (100 + 4) + (200 + 4) + (300 + 4) = 612; the line for the deleted block adds nothing.
    EXPECT_EQ(store.totalBytes(), 612u);
    EXPECT_EQ(cacheUsage().getCacheUsage(), usage + 612);
}

TEST_F(CacheLoadTest, MissingOrUnreadableIndexStillCountsTheFiles) {
    const fs::path folder = storeFolder("cache");
    test::plantBlock(folder, testBlockId(1), "abc");
    fs::create_directories(folder / "cacheConfig.dat");  // a folder where the index belongs
    CacheManager store("cache");
    store.loadConfig();
    EXPECT_EQ(store.totalBytes(), 7u);
    EXPECT_TRUE(store.scoreList().empty());
    EXPECT_TRUE(store.record(testBlockId(1)));
}

TEST_F(CacheLoadTest, LoadDeletesTemporariesLeftByEarlierRuns) {
    const fs::path folder = storeFolder("cache");
    const std::string id = testBlockId(1);
    test::plantBlock(folder, id, "data");
    const fs::path blockTemp = folder / id.substr(0, 2) / id.substr(2, 2) / (id + ".0123456789abcdef-7.tmp");
    const fs::path indexTemp = folder / "cacheConfig.dat.tmp-Ab12Cd";
    test::writeFile(blockTemp, "partial");
    test::writeFile(indexTemp, "partial");

    CacheManager store("cache");
    store.loadConfig();
    EXPECT_FALSE(fs::exists(blockTemp));
    EXPECT_FALSE(fs::exists(indexTemp));
    // Only the four data bytes and their checksum count; neither temporary's bytes may enter the
    // total.
    EXPECT_EQ(store.totalBytes(), 8u);
    EXPECT_EQ(store.listBlockIds(), std::vector<std::string>{id});
}

TEST_F(CacheLoadTest, LoadCountsEachFileOnceWhilePutsAndRemovalsGoOn) {
    constexpr int kPlanted = 1200;
    const fs::path folder = storeFolder("ccache");
    // Data sizes run from 50 to 56 bytes, so counting the wrong file tends to shift the total as
    // well.
    for (int i = 0; i < kPlanted; ++i) test::plantBlock(folder, testBlockId(i), testBlockData(i, 50 + i % 7));

    const std::uint64_t usage = cacheUsage().getCacheUsage();
    CacheManager store("ccache");
    // Blocks put before the load starts are counted again by it: they must not count twice.
    for (int i = kPlanted; i < kPlanted + 10; ++i)
        ASSERT_TRUE(store.putBlock(testBlockId(i), testBlockData(i, 80)));
    ASSERT_EQ(store.removeBlock(testBlockId(0)), 54u);  // a file of an earlier run, never counted yet

    std::thread loader([&] { store.loadConfig(); });
    // Removes the 600 odd-numbered blocks while the load walks the same folders, so a file may go
    // before or after the load reaches it.
    std::thread remover([&] {
        for (int i = 1; i < kPlanted; i += 2) store.removeBlock(testBlockId(i));
    });
    for (int i = kPlanted + 10; i < kPlanted + 30; ++i) store.putBlock(testBlockId(i), testBlockData(i, 90));
    loader.join();
    remover.join();
    store.waitForMaintenance();

    // Compared only after both threads have ended and maintenance is idle; before that, neither
    // side of the comparison stands still.
    EXPECT_EQ(store.totalBytes(), bytesOnDisk(folder));
    EXPECT_EQ(cacheUsage().getCacheUsage() - usage, bytesOnDisk(folder));
}

TEST_F(CacheLoadTest, OutgoingStoreIsLoadedWhenItIsFirstReached) {
    EXPECT_TRUE(outgoingCache()->indexLoaded());
    EXPECT_EQ(outgoingCache()->name(), "outgoing");
    EXPECT_FALSE(cloudifiedFileCache()->indexLoaded());

    std::vector<CacheManager*> seen(8);
    std::vector<std::thread> threads;
    // Eight threads race for the first call and must all get the same store. Each writes its own
    // element, so the vector needs no lock, and t is captured by value because the loop goes on
    // changing it.
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] { seen[t] = blockCache(); });
    for (std::thread& thread : threads) thread.join();
    for (CacheManager* store : seen) EXPECT_EQ(store, blockCache());
    EXPECT_EQ(blockCache()->name(), "cache");
    EXPECT_EQ(cloudifiedFileCache()->folder().filename(), "ccache");
}

}  // namespace
}  // namespace nimbora
