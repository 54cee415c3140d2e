/*
 * Kills a helper process while it stores blocks, then loads the folder it left and checks that
 * each listed block is complete. The helper's output lines tell the test when enough puts have
 * succeeded. After the reload, the block list, the bytes read and the usage counters must agree,
 * and no temporary file may remain.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "core/blockstore/CacheManager.h"
#include "tests/blockstore/CrashTestBlocks.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/stores/StoreTestSupport.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;

class CacheCrashTest : public test::StoreFolderTest {};

TEST_F(CacheCrashTest, StoreKilledDuringPutsReloadsWithOnlyWholeBlocks) {
    constexpr int kPutsBeforeKill = 40;
    {
        // The helper inherits this test's cache folder.
        test::ChildProcess helper({NIMBORA_CRASH_HELPER});
        for (int puts = 0; puts < kPutsBeforeKill; ++puts) {
            const std::optional<std::string> line = helper.readLine(std::chrono::seconds(60));
            ASSERT_TRUE(line && line->starts_with("put ")) << "the helper stopped putting blocks";
        }
        ASSERT_EQ(::kill(helper.pid(), SIGKILL), 0);
        const std::optional<int> status = helper.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    }
    const fs::path folder = storeFolder("cache");
    int temporariesLeft = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") ++temporariesLeft;
    }
    // How many temporaries a kill leaves depends on timing, so the count is recorded but not
    // checked.
    RecordProperty("temporaries_left_by_the_kill", temporariesLeft);

    // Read before the store loads, so that the check at the end measures only what loading adds.
    const std::uint64_t usage = cacheUsage().getCacheUsage();
    CacheManager store("cache");
    store.loadConfig();
    const std::vector<std::string> ids = store.listBlockIds();
    // A line is printed only after its put succeeded, and more puts may finish before the signal
    // lands, so 40 is a lower bound.
    EXPECT_GE(ids.size(), static_cast<std::size_t>(kPutsBeforeKill));
    std::uint64_t bytes = 0;
    for (const std::string& id : ids) {
        EXPECT_TRUE(store.contains(id));
        std::string data;
        ASSERT_TRUE(store.getBlock(id, data)) << id;
        EXPECT_EQ(data, test::crashTestBlockData(id)) << id;
        bytes += data.size() + 4;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
    EXPECT_EQ(store.totalBytes(), bytes);
    EXPECT_EQ(cacheUsage().getCacheUsage(), usage + bytes);
    store.waitForMaintenance();
}

}  // namespace
}  // namespace nimbora
