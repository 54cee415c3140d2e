/*
 * Checks which items queueReadAhead puts in the prefetch queue, and what BlockPrefetch workers
 * then do with such items. The ReadAheadTest cases start no workers, so items stay in the
 * process-wide queue until takeQueued removes them for comparison with the marks in
 * OpenFileBlocks. The worker cases run in a child process, store blocks on the local service and
 * judge the workers by the block cache and the commands in the service's transcript.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Hex.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/transfer/BlockPrefetch.h"
#include "core/transfer/ReadAhead.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/transfer/TransferTestService.h"

namespace nimbora {
namespace {

// An open file's blocks with the marks the drive keeps beside them.
struct OpenFileBlocks {
    struct Slot {
        HEHKeypair keypair;
        bool queued = false;
        bool hinted = false;
    };
    std::deque<Slot> slots;

    // Each slot gets its own seed, so ids differ within a file. One random string supplies both
    // parts: the first kBlockIdSize bytes are the id, the rest the key.
    OpenFileBlocks(std::size_t count, std::uint64_t seed) : slots(count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string bytes = test::randomBytes(kBlockIdSize + kBlockKeySize, seed + i);
            std::memcpy(slots[i].keypair.blockId.data(), bytes.data(), kBlockIdSize);
            std::memcpy(slots[i].keypair.key.data(), bytes.data() + kBlockIdSize, kBlockKeySize);
        }
    }

    void readAhead(std::uint32_t index) {
        // The tests read the marks back from the slots, so the callback hands out the slot's own
        // members. An index outside the file would throw from at().
        queueReadAhead(index, static_cast<std::uint32_t>(slots.size()), [this](std::uint32_t i) {
            return ReadAheadBlock{slots.at(i).keypair, slots.at(i).queued, slots.at(i).hinted};
        });
    }

    std::string id(std::size_t i) const { return hexEncode(slots[i].keypair.blockId); }
};

std::vector<std::shared_ptr<PrefetchWork>> takeQueued() {
    return test::drain(*BlockPrefetch_ThreadGroup::queue());
}

// Hints carry no keypair and yield "", which is how the tests tell them from block items.
std::string idOf(const PrefetchWork& work) {
    return work.keypair ? hexEncode(work.keypair->blockId) : "";
}

class ReadAheadTest : public ::testing::Test {
  protected:
    // The queue outlives a test, so items left by a failed assertion would otherwise be counted by
    // the next one.
    void TearDown() override { takeQueued(); }
};

TEST_F(ReadAheadTest, QueuesTheNextFiveAndHintsTheFurtherBlocks) {
    OpenFileBlocks file(41, test::testSeed());  // block 0 and 40 further blocks
    file.readAhead(0);
    const auto items = takeQueued();
    // Five block items and a single hint that covers all the further blocks.
    ASSERT_EQ(items.size(), 6u);
    // Smallest priority first: block 1 (0), block 2 and the hint (1), then blocks 3 to 5 (2 to 4).
    EXPECT_EQ(idOf(*items[0]), file.id(1));
    // Block 2 and the hint share priority 1, so either may come out first and the test accepts
    // both orders.
    const bool hintFirst = !items[1]->keypair;
    const PrefetchWork& hint = *items[hintFirst ? 1 : 2];
    EXPECT_EQ(idOf(*items[hintFirst ? 2 : 1]), file.id(2));
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(idOf(*items[i]), file.id(i));

    std::string expectedHint;
    // The hint lists 26 ids, blocks 6 to 31, separated by commas without a trailing one. Blocks 32
    // to 40 are out of reach and stay unmarked.
    for (std::size_t i = 6; i <= 31; ++i) expectedHint += (i == 6 ? "" : ",") + file.id(i);
    EXPECT_EQ(hint.keypair, nullptr);
    EXPECT_EQ(hint.text, expectedHint);
    for (std::size_t i = 1; i <= 40; ++i) {
        EXPECT_EQ(file.slots[i].queued, i <= 5) << i;
        EXPECT_EQ(file.slots[i].hinted, i >= 6 && i <= 31) << i;
    }

    // A second read of the same block queues the next five blocks not yet queued; all in reach
    // are hinted already.
    file.readAhead(0);
    std::vector<std::string> again;
    for (const auto& item : takeQueued()) again.push_back(idOf(*item));
    // A repeated hint would show up here as an additional "" and fail the comparison.
    EXPECT_EQ(again, (std::vector<std::string>{file.id(6), file.id(7), file.id(8), file.id(9), file.id(10)}));
}

TEST_F(ReadAheadTest, ABusyQueueGetsOnlyTheNextFourBlocks) {
    // Priority 100 sorts these empty items behind the new ones, so the read-ahead items are the
    // first four drained. The total is 40 + 4 = 44.
    for (int i = 0; i < 40; ++i)
        BlockPrefetch_ThreadGroup::queue()->push(std::make_shared<PrefetchWork>(), 100);
    OpenFileBlocks file(41, test::testSeed());
    file.readAhead(0);
    const auto items = takeQueued();
    ASSERT_EQ(items.size(), 44u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(idOf(*items[i]), file.id(i + 1));
    for (std::size_t i = 1; i <= 40; ++i) {
        EXPECT_EQ(file.slots[i].queued, i <= 4) << i;
        EXPECT_FALSE(file.slots[i].hinted) << i;
    }
}

TEST_F(ReadAheadTest, CachedBlocksAreMarkedWithoutAnItemAndNeverHinted) {
    OpenFileBlocks file(12, test::testSeed());
    // Only the presence of the ids in the cache matters here; the contents are never decrypted.
    for (const std::size_t i : {2, 3}) ASSERT_TRUE(blockCache()->putBlock(file.id(i), "cached block"));
    file.readAhead(0);
    std::vector<std::string> ids;
    for (const auto& item : takeQueued()) ids.push_back(idOf(*item));
    // Blocks 1, 4, 5, 6 and 7 are fetched; 8 to 11 are hinted.
    ASSERT_EQ(ids.size(), 6u);
    // The sixth entry is the hint, which appears as "".
    for (const std::size_t i : {1, 4, 5, 6, 7})
        EXPECT_NE(std::find(ids.begin(), ids.end(), file.id(i)), ids.end());
    EXPECT_TRUE(file.slots[2].queued && file.slots[3].queued);
    EXPECT_FALSE(file.slots[2].hinted || file.slots[3].hinted);
    // The block cache is shared by the whole program, so the planted blocks are taken out again.
    for (const std::size_t i : {2, 3}) blockCache()->removeBlock(file.id(i));
}

TEST_F(ReadAheadTest, TheLastBlockQueuesNothing) {
    OpenFileBlocks file(3, test::testSeed());
    file.readAhead(2);
    file.readAhead(7);  // past the end
    EXPECT_TRUE(takeQueued().empty());
    // From block 1 of 3 only block 2 remains: one block item and no hint.
    file.readAhead(1);
    EXPECT_EQ(takeQueued().size(), 1u);
}

// Workers of the process-wide group: each case runs in a child process.
class BlockPrefetchWorkerTest : public ::testing::Test {};

std::shared_ptr<PrefetchWork> blockItem(const HEHKeypair& keypair) {
    auto work = std::make_shared<PrefetchWork>();
    work->keypair = std::make_unique<HEHKeypair>(keypair);
    return work;
}

// Returns "" on success or a failure text, as expectInChild wants it. The wait needs the running
// count to equal `count` exactly, so no other workers may be running in the process.
std::string startWorkers(int count) {
    static std::vector<std::unique_ptr<BlockPrefetch>> workers;  // outlive their threads
    for (int i = 0; i < count; ++i) {
        workers.push_back(std::make_unique<BlockPrefetch>());
        if (!workers.back()->start()) return "a worker did not start";
    }
    if (!test::waitUntil([count] { return runningWorkerCount() == count; })) return "the workers did not run";
    return "";
}

// Puts the ciphertext on the service without adding it to the block cache, so a worker has to
// fetch it. The returned keypair names the block and holds its key.
HEHKeypair storedBlock(test::LocalService& service, std::uint64_t seed) {
    const std::string plain = test::randomBytes(40000, seed);
    const std::unique_ptr<EncryptedBlock> block =
        encryptBlock(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    service.putBlock(
        std::string(reinterpret_cast<const char*>(block->ciphertext.get()), block->ciphertextLength));
    return block->keypair;
}

TEST_F(BlockPrefetchWorkerTest, FetchesIntoTheCacheAndSendsHints) {
    test::expectInChild([]() -> std::string {
        test::LocalService& service = test::TransferService::get().service();
        const HEHKeypair fetched = storedBlock(service, test::testSeed());
        const HEHKeypair cached = storedBlock(service, test::testSeed() + 1);
        // The service holds this block too, so a needless fetch would succeed and be visible only
        // as an additional GET line.
        blockCache()->putBlock(hexEncode(cached.blockId), "already here");
        // Taken before the workers start, so that none of their commands is missed.
        const test::TranscriptMark mark(service);
        if (const std::string failure = startWorkers(2); !failure.empty()) return failure;

        const auto queue = BlockPrefetch_ThreadGroup::queue();
        // The cached block has the smallest priority and is therefore taken first.
        queue->push(blockItem(cached), 0);
        queue->push(blockItem(fetched), 1);
        auto hint = std::make_shared<PrefetchWork>();
        hint->text = hexEncode(fetched.blockId) + "," + hexEncode(cached.blockId);
        queue->push(hint, 1);

        if (!test::waitUntil([&] { return blockCache()->contains(hexEncode(fetched.blockId)); })) {
            return "the block item was not fetched";
        }
        // With two workers the hint may be sent before or after the block arrives, so it needs a
        // wait of its own.
        if (!test::waitUntil([&] { return !mark.commands("PRE").empty(); })) return "no hint was sent";
        if (mark.commands("PRE") != std::vector<std::string>{"PRE:" + hint->text}) return "wrong hint line";
        // Exactly one GET is allowed, and it must name the block that was not cached.
        if (mark.commands("GET") != std::vector<std::string>{"GET:" + hexEncode(fetched.blockId)}) {
            return "a cached block was fetched, or the block more than once";
        }
        return "";
    });
}

TEST_F(BlockPrefetchWorkerTest, ShutdownEndsBothWorkersWithItemsLeft) {
    test::expectInChild([]() -> std::string {
        test::LocalService& service = test::TransferService::get().service();
        const test::TranscriptMark mark(service);
        // Set before the workers start, so their first fetches already meet the delay and are
        // still pending when the shutdown is called.
        service.hookDelay("GET", 3.0, 2);
        if (const std::string failure = startWorkers(2); !failure.empty()) return failure;
        const auto queue = BlockPrefetch_ThreadGroup::queue();
        // Priorities 0 to 11 follow the order of pushing. The workers are already running and may
        // take items while later blocks are still being stored.
        for (std::uint64_t i = 0; i < 12; ++i)
            queue->push(blockItem(storedBlock(service, test::testSeed() + i)), i);
        // Both workers are in a delayed fetch; ten items wait.
        if (!test::waitUntil([&] { return mark.commands("GET").size() == 2; }))
            return "the workers did not fetch";
        BlockPrefetch_ThreadGroup::shutdown();
        if (!test::waitUntil([] { return runningWorkerCount() == 0; })) return "the workers did not end";
        // The mark reads the transcript afresh on each call, so a GET sent after the shutdown
        // would raise the count above 2.
        if (mark.commands("GET").size() != 2) return "items were processed after the shutdown";
        return "";
    });
}

}  // namespace
}  // namespace nimbora
