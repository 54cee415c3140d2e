/*
 * Kills a helper process while it stages blocks, three times over, then lets a second helper
 * upload what is left. The runs share one cache folder through the environment, so staged blocks
 * carry over from round to round. Each id the helper printed must end up on the service, and no
 * block file may remain in "outgoing".
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/core/ChildProcess.h"
#include "tests/transfer/TransferTestService.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;

// Blocks that a staged write acknowledged survive a kill at any point: the next start uploads them
// all and empties "outgoing".
TEST(BlockTransferCrashTest, StagedBlocksSurviveKillsAndAreUploadedAfterTheRestart) {
    // Started before any helper, because a child process receives only the environment that is set
    // when it is launched.
    test::LocalService& service = test::TransferService::get().service();
    // The helpers inherit the service's settings and this cache folder.
    const test::TempDir cacheFolder("nimbora-staging");
    const test::CacheFolderVariable variable(cacheFolder.path());
    std::mt19937 random(std::random_device{}());
    std::set<std::string> acknowledged;

    for (int round = 0; round < 3; ++round) {
        test::ChildProcess stager({NIMBORA_TRANSFER_CRASH_HELPER, "stage", std::to_string(random())},
                                  test::ChildProcess::Stop::kTerminate);
        // Between 1 and 25 acknowledgements are read, so the kill falls at a different point in
        // each run.
        const int acks = 1 + static_cast<int>(random() % 25);
        for (int i = 0; i < acks; ++i) {
            const std::optional<std::string> line = stager.readLine(std::chrono::seconds(60));
            ASSERT_TRUE(line && line->starts_with("staged ")) << "the helper stopped staging";
            // Skips the 7 characters of "staged " and keeps the id.
            acknowledged.insert(line->substr(7));
        }
        // SIGKILL cannot be caught, so the helper gets no chance to flush or tidy up.
        ASSERT_EQ(::kill(stager.pid(), SIGKILL), 0);
        const std::optional<int> status = stager.wait(std::chrono::seconds(30));
        // Confirms that the signal ended the helper, not an exit of its own.
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    }

    const test::SeededAccount& account = test::TransferService::get().account();
    test::ChildProcess uploader({NIMBORA_TRANSFER_CRASH_HELPER, "upload", account.uuid, account.verifier},
                                test::ChildProcess::Stop::kTerminate);
    const std::optional<std::string> done = uploader.readLine(std::chrono::seconds(120));
    ASSERT_EQ(done, "done");
    // Blocks staged after the last line read are not in this set, though the uploader has to empty
    // them from "outgoing" as well.
    for (const std::string& id : acknowledged) EXPECT_TRUE(service.holdsBlock(id)) << id;

    const fs::path outgoing = cacheFolder.path() / "Data" / "bks" / "outgoing";
    for (const auto& entry : fs::recursive_directory_iterator(outgoing)) {
        // Block files are named by the bare id, so a regular file without an extension is a block
        // left behind. Folders and files with an extension may remain.
        EXPECT_FALSE(entry.is_regular_file() && !entry.path().has_extension()) << entry.path();
    }
    RecordProperty("acknowledged_blocks", static_cast<int>(acknowledged.size()));
}

}  // namespace
}  // namespace nimbora
