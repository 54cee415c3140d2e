/*
 * Checks how a store picks blocks to evict, when it does so, and how its scores and index file
 * follow. Most tests plant block files with a scored index, load a store from them and then ask
 * for space directly or through the maintenance entry point. Eviction takes the lowest scores
 * first and passes over blocks that are also held in the outgoing store. Usage and the size limit
 * sit in an object shared by the whole process, so tests work with differences and undo what they
 * add. A fake clock drives the rules that depend on elapsed time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheIndexFile.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Analytics.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;
using test::counterValue;
using test::testBlockData;
using test::testBlockId;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::size_t kDataSize = 1000;
// A block counts four bytes more than its data towards usage, here 1004.
constexpr std::uint64_t kFileSize = kDataSize + 4;
const LocalTime kStart = parseIsoBasic("20200101T000000").value();

class CacheEvictionTest : public test::StoreFolderTest {
  protected:
    // Plants blocks 0..count-1 in the "cache" folder with an index that scores block i with i, so
    // eviction takes them in the order 0, 1, ...
    void plantScoredBlocks(int count) {
        // Files and index are written straight to the folder, behind the back of any store. Call
        // this before loadConfig, which is what brings the blocks and their scores in.
        std::string index;
        for (int i = 0; i < count; ++i) {
            test::plantBlock(storeFolder("cache"), testBlockId(i), testBlockData(i, kDataSize));
            appendIndexLine(index, testBlockId(i),
                            ExpirationRecord{kStart, kStart, static_cast<float>(i), 1});
        }
        test::writeFile(storeFolder("cache") / "cacheConfig.dat", index);
    }

    // The numbers of the planted blocks still present.
    static std::vector<int> remaining(const CacheManager& store, int count) {
        std::vector<int> present;
        for (int i = 0; i < count; ++i) {
            if (store.contains(testBlockId(i))) present.push_back(i);
        }
        return present;
    }
};

TEST(FreeSpaceAmountTest, IsATenthOfTheLimitUpTo10GiBThen1GiB) {
    // 2147483648 / 10 is 214748364.8, and the fraction is dropped.
    EXPECT_EQ(freeSpaceAmount(2 * kGiB), 214748364u);
    // A tenth of 10 GiB is exactly 1 GiB, so the two rules meet here without a jump.
    EXPECT_EQ(freeSpaceAmount(10 * kGiB), 1073741824u);
    EXPECT_EQ(freeSpaceAmount(10 * kGiB + 1), 1073741824u);
    EXPECT_EQ(freeSpaceAmount(20 * kGiB), 1073741824u);
    EXPECT_EQ(freeSpaceAmount(9), 0u);
    EXPECT_EQ(freeSpaceAmount(0), 0u);
}

TEST_F(CacheEvictionTest, FreeSpaceRemovesLowestScoresUntilMoreThanTheAmountIsFreed) {
    plantScoredBlocks(5);
    CacheManager store("cache");
    store.loadConfig();

    store.freeSpace(0);
    EXPECT_EQ(remaining(store, 5), (std::vector<int>{0, 1, 2, 3, 4}));

    // The request is 2 * 1004 + 1 = 2009 bytes. Blocks 0 and 1 give 2008, so block 2 goes as well
    // and 3012 bytes are freed.
    store.freeSpace(2 * kFileSize + 1);  // two blocks free exactly the amount: a third goes
    EXPECT_EQ(remaining(store, 5), (std::vector<int>{3, 4}));
    EXPECT_EQ(store.totalBytes(), 2 * kFileSize);

    std::vector<std::string> indexed;
    readIndexFile(
        store.folder() / "cacheConfig.dat", [] { return false; },
        [&](IndexLine&& line) { indexed.push_back(line.id); });
    // The index is ordered by identifier, which need not follow the block numbers, so the expected
    // list is sorted the same way.
    std::vector<std::string> expected = {testBlockId(3), testBlockId(4)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(indexed, expected);

    store.freeSpace(100 * kGiB);  // more than the usage: stops when the list runs empty
    EXPECT_TRUE(remaining(store, 5).empty());
}

TEST_F(CacheEvictionTest, FreeSpaceCheckEvictsOnlyUnderALimitWithLessThan5MiBLeft) {
    const struct {
        const char* what;
        std::int64_t limitOverUsage;  // limit minus usage; no limit when noLimit
        bool noLimit;
        bool evicts;
    } cases[] = {
        {"no limit", 0, true, false},
        {"exactly 5 MiB free", 5 * kMiB, false, false},
        {"one byte less than 5 MiB free", 5 * kMiB - 1, false, true},
        {"one byte over the limit", -1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder with three fresh blocks, since an earlier case may have
        // evicted some. The store is declared after the folder and the variable, so it is
        // destroyed before them.
        test::TempDir dir;
        test::CacheFolderVariable variable(dir.path());
        std::string index;
        for (int i = 0; i < 3; ++i) {
            test::plantBlock(dir / "Data" / "bks" / "cache", testBlockId(i), testBlockData(i, kDataSize));
            appendIndexLine(index, testBlockId(i),
                            ExpirationRecord{kStart, kStart, static_cast<float>(i), 1});
        }
        test::writeFile(dir / "Data" / "bks" / "cache" / "cacheConfig.dat", index);
        CacheManager store("cache");
        store.loadConfig();

        // Taken after loadConfig so that the planted blocks are included. The limit is then set
        // relative to it: with a usage of 3012 and an offset of -1 the limit is 3011, one byte
        // less than is in use.
        const auto usage = static_cast<std::int64_t>(cacheUsage().getCacheUsage());
        cacheUsage().setCacheSize(c.noLimit ? 0 : static_cast<std::uint64_t>(usage + c.limitOverUsage));
        // The counter may already hold counts from earlier cases, so only its increase is
        // compared.
        const std::int64_t checks = counterValue("CacheFreeSpaceCount");
        CacheManager::cacheThreadMain(&store, CacheFunction::CheckFreeSpace);
        EXPECT_EQ(counterValue("CacheFreeSpaceCount"), checks + (c.evicts ? 1 : 0));
        EXPECT_EQ(remaining(store, 3).size() < 3, c.evicts);
        // A limit of 0 means no limit. It is restored here because the usage object outlives this
        // case.
        cacheUsage().setCacheSize(0);
    }
}

TEST_F(CacheEvictionTest, NearlyFull2GiBCacheEvictsATenthOfItsLimit) {
    plantScoredBlocks(3);
    CacheManager store("cache");
    store.loadConfig();
    cacheUsage().setCacheSize(2 * kGiB);
    // Raises the counted usage to 1 MiB below the limit without writing any data. That is under
    // the 5 MiB threshold, so the check has to evict.
    const auto padding = static_cast<std::int64_t>(2 * kGiB - kMiB - cacheUsage().getCacheUsage());
    cacheUsage().addCacheUsage(padding);
    ASSERT_EQ(cacheUsage().getFreeCacheSpace(), static_cast<std::int64_t>(kMiB));

    CacheManager::cacheThreadMain(&store, CacheFunction::CheckFreeSpace);
    EXPECT_TRUE(remaining(store, 3).empty());  // 214748364 bytes asked, 3 blocks held
    EXPECT_EQ(SafeSingleton<Analytics>::instance()->counters().at("CacheSize"), "2147483648");
    // Takes the artificial bytes out again, as the shared usage total would otherwise carry them
    // into later tests.
    cacheUsage().addCacheUsage(-padding);
}

TEST_F(CacheEvictionTest, BlocksListedInOutgoingSurviveEviction) {
    plantScoredBlocks(4);
    const std::string stagedBeforeLoad = testBlockId(0);
    const std::string stagedAfterLoad = testBlockId(1);
    // Staged before the load, this block must be left out of the score list from the start.
    ASSERT_TRUE(outgoingCache()->putBlock(stagedBeforeLoad, "5"));

    CacheManager store("cache");
    store.loadConfig();
    for (const auto& [id, score] : store.scoreList()) EXPECT_NE(id, stagedBeforeLoad);
    // Staged once the list has been built, so it can be spared only if eviction looks at the
    // outgoing store again.
    ASSERT_TRUE(outgoingCache()->putBlock(stagedAfterLoad, "5"));

    // The request far exceeds what is held, so whatever remains was spared because it is staged
    // and not because enough had been freed.
    store.freeSpace(100 * kGiB);
    EXPECT_EQ(remaining(store, 4), (std::vector<int>{0, 1}));
    // The outgoing store is shared, so the staged blocks are removed and its background work is
    // finished before the test ends.
    outgoingCache()->removeBlock(stagedBeforeLoad);
    outgoingCache()->removeBlock(stagedAfterLoad);
    outgoingCache()->waitForMaintenance();
}

TEST_F(CacheEvictionTest, ClearEvictsBlocksStoredSinceTheLastScoreUpdate) {
    plantScoredBlocks(2);
    test::FakeClock clock(kStart);
    CacheManager store("cache", clock.clock());
    store.loadConfig();
    for (int i = 2; i < 5; ++i) ASSERT_TRUE(store.putBlock(testBlockId(i), testBlockData(i, kDataSize)));
    const std::string staged = testBlockId(3);
    ASSERT_TRUE(outgoingCache()->putBlock(staged, "5"));
    store.waitForMaintenance();
    // Blocks 2 to 4 are held but not yet scored. Clearing by the score list alone would miss 2 and
    // 4.
    ASSERT_EQ(store.scoreList().size(), 2u);  // no score update since the load

    store.clear();
    EXPECT_EQ(remaining(store, 5), (std::vector<int>{3}));
    // Only block 3 is left, one file of 1004 bytes.
    EXPECT_EQ(store.totalBytes(), kFileSize);
    std::vector<std::string> indexed;
    readIndexFile(
        store.folder() / "cacheConfig.dat", [] { return false; },
        [&](IndexLine&& line) { indexed.push_back(line.id); });
    EXPECT_EQ(indexed, std::vector<std::string>{staged});

    outgoingCache()->removeBlock(staged);
    outgoingCache()->waitForMaintenance();
}

TEST_F(CacheEvictionTest, ScoreUpdateRanksReadBlocksAboveIdleOnes) {
    test::FakeClock clock(kStart);
    test::plantBlock(storeFolder("cache"), testBlockId(0), "busy");
    test::plantBlock(storeFolder("cache"), testBlockId(1), "idle");
    CacheManager store("cache", clock.clock());
    store.loadConfig();  // no index: fresh records, not yet candidates
    EXPECT_TRUE(store.scoreList().empty());

    // Ten minutes is too short for the maintenance started by the reads to update the scores, so
    // the list must still be empty afterwards.
    clock.advance(std::chrono::seconds(600));
    std::string data;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.getBlock(testBlockId(0), data));
    store.waitForMaintenance();
    EXPECT_TRUE(store.scoreList().empty());  // less than an hour since the load

    clock.advance(std::chrono::hours(2));
    store.runUpdateExpirationScores();
    const CacheManager::ScoreList scores = store.scoreList();
    ASSERT_EQ(scores.size(), 2u);
    // The list runs from the highest score to the lowest, so eviction candidates are at the back.
    EXPECT_EQ(scores.front().first, testBlockId(0));
    EXPECT_GT(scores.front().second, scores.back().second);
    EXPECT_GT(store.stats().maxAge, 0.0f);

    // The idle block counts 4 + 4 = 8 bytes, more than the single byte asked for, so removing it
    // is enough.
    store.freeSpace(1);
    EXPECT_TRUE(store.contains(testBlockId(0)));
    EXPECT_FALSE(store.contains(testBlockId(1)));
}

TEST_F(CacheEvictionTest, ScoresOfBlocksFirstUsedThisSecondStayFinite) {
    test::FakeClock clock(kStart);
    // The records carry the time the clock will show at the update. Their age is then exactly
    // zero, and 0 hits over 0 seconds would be NaN in plain floating-point division.
    const LocalTime updateTime = kStart + std::chrono::hours(1);
    std::string index;
    for (int i = 0; i < 4; ++i) {
        test::plantBlock(storeFolder("cache"), testBlockId(i), testBlockData(i, 10));
        appendIndexLine(index, testBlockId(i), ExpirationRecord{updateTime, updateTime, 0.0f, 0});
    }
    test::writeFile(storeFolder("cache") / "cacheConfig.dat", index);
    CacheManager store("cache", clock.clock());
    store.loadConfig();
    clock.advance(std::chrono::hours(1));  // every record is zero seconds old, with no hits per second
    store.runUpdateExpirationScores();

    ASSERT_EQ(store.scoreList().size(), 4u);
    for (const auto& [id, score] : store.scoreList()) EXPECT_TRUE(std::isfinite(score)) << id;
    const std::string text = test::readFile(store.folder() / "cacheConfig.dat");
    // A score written as nan or inf would end the reading of the index at that line and lose the
    // records after it, which is why the lines are also counted below.
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    int lines = 0;
    readIndexFile(
        store.folder() / "cacheConfig.dat", [] { return false; }, [&](IndexLine&&) { ++lines; });
    EXPECT_EQ(lines, 4);
}

TEST_F(CacheEvictionTest, IndexIsSavedAtMostEvery30MinutesUnlessForced) {
    test::FakeClock clock(kStart);
    CacheManager store("cache", clock.clock());
    const fs::path index = store.folder() / "cacheConfig.dat";
    ASSERT_TRUE(store.putBlock(testBlockId(0), "data"));
    store.waitForMaintenance();

    store.saveConfig(false);
    EXPECT_FALSE(fs::exists(index));
    // The interval is inclusive: exactly 30 minutes after the store was created is enough.
    clock.advance(std::chrono::minutes(30));
    store.saveConfig(false);
    EXPECT_TRUE(fs::exists(index));
    fs::remove(index);
    // The clock has not moved since the last save, so the unforced call writes nothing, while the
    // forced one ignores the interval.
    store.saveConfig(false);
    EXPECT_FALSE(fs::exists(index));
    store.saveConfig(true);
    EXPECT_TRUE(fs::exists(index));

    CacheManager other("ccache", clock.clock());
    clock.advance(std::chrono::hours(1));
    // This store writes no index even when forced, and with more than the interval gone by.
    other.saveConfig(true);
    EXPECT_FALSE(fs::exists(other.folder() / "cacheConfig.dat"));
}

}  // namespace
}  // namespace nimbora
