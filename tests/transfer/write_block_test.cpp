/*
 * Checks what writeBlock does with a new block: upload it at once, or stage it for the
 * CloudWriter. A staged block has a record in "outgoing", its plaintext in "cache", an item on the
 * writer's queue and its ciphertext in KeptCiphertexts; an uploaded one is on the service and in
 * neither store. The choice depends on open connections, queue length and the room left under the
 * cache limit, which the tests set through the shared CacheUsage and queue. Further tests make one
 * of the two writes fail and check that no half-staged block remains.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/blockstore/CacheUsage.h"
#include "core/runtime/Hex.h"
#include "core/transfer/CloudWriter.h"
#include "core/transfer/KeptCiphertexts.h"
#include "core/transfer/WriteBlock.h"
#include "tests/transfer/TransferTestService.h"

namespace nimbora {
namespace {

constexpr std::int64_t kRoom = kUploadNowCacheRoom;

// As the cases show, an upload needs a connection and one of two reasons: more than 10000 items
// queued, or a limit that is set with at most kRoom bytes left. So {1, 10001, 0, -1} is true for
// its queue alone, while {1, 10000, 0, -1} is false because a limit of 0 makes the room
// meaningless.
TEST(UploadNowRuleTest, DecidesAtTheRoomAndQueueBoundaries) {
    struct Case {
        std::int32_t connections;
        std::size_t queue;
        std::uint64_t limit;
        std::int64_t room;
        bool uploadNow;
    };
    // Any limit other than 0 would do here, since the room is passed separately and not derived
    // from it.
    const std::uint64_t limit = 1ull << 40;
    const std::vector<Case> cases = {
        // Without a connection nothing is uploaded at once.
        {0, 20000, limit, 0, false},
        {0, 0, limit, -5, false},
        // Room, with a limit set.
        {1, 0, limit, kRoom, true},
        {1, 0, limit, kRoom + 1, false},
        {1, 0, limit, 0, true},
        {1, 0, limit, -1, true},  // one byte over the limit: over-full
        {1, 0, limit, std::numeric_limits<std::int64_t>::min(), true},
        // No limit: ample room whatever the room reads.
        {1, 0, 0, -1, false},
        {1, 10000, 0, -1, false},
        // Queue length.
        {1, 10001, 0, -1, true},
        {2, 10001, limit, kRoom + 1, true},
        {1, 10000, limit, kRoom + 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shouldUploadNow(c.connections, c.queue, c.limit, c.room), c.uploadNow)
            << c.connections << " connections, " << c.queue << " queued, limit " << c.limit << ", room "
            << c.room;
    }
}

class WriteBlockTest : public test::TransferTest {
  protected:
    struct Block {
        std::string plain;
        HEHKeypair keypair;
        std::string id;
    };

    Block makeBlock(std::uint64_t salt = 0) {
        // The salt shifts the seed, so blocks with different salts have different ids. A test
        // writing several blocks needs that, because one already in "cache" is merely counted.
        Block block{test::randomBytes(50000, test::testSeed() + salt), {}, {}};
        encryptBlock(reinterpret_cast<const std::uint8_t*>(block.plain.data()), block.plain.size(),
                     &block.keypair);
        block.id = hexEncode(block.keypair.blockId);
        return block;
    }

    bool write(Block& block, std::uint64_t priority = 1) {
        // writeBlock fills in its own keypair; its id must equal the one encryptBlock gave for the
        // same plaintext.
        HEHKeypair keypair;
        const bool written = writeBlock(reinterpret_cast<const std::uint8_t*>(block.plain.data()),
                                        block.plain.size(), keypair, priority, true)
                                 .ok;
        EXPECT_EQ(hexEncode(keypair.blockId), block.id);
        return written;
    }

    // True when both halves are there: the record that lists the block and the cached plaintext.
    bool staged(const Block& block) {
        std::string record;
        return outgoingCache()->getBlock(block.id, record) && blockCache()->contains(block.id);
    }

    // An upload at once must leave no local trace, so both stores are checked as well as the
    // service.
    bool uploaded(const Block& block) {
        return service().holdsBlock(block.id) && !blockCache()->contains(block.id) &&
               !outgoingCache()->contains(block.id);
    }

    void TearDown() override {
        // Records left by staging tests would otherwise be found by the next test. They are
        // removed before the base class tears down.
        for (const std::string& id : outgoingCache()->listBlockIds()) outgoingCache()->removeBlock(id);
        test::TransferTest::TearDown();
    }

    // Fills the CloudWriter queue with `count` placeholder items of a low priority.
    static void fillQueue(std::size_t count) {
        CloudWriter writer;
        // The items go to the queue shared by the thread group and outlive this local writer.
        // Lower numbers come first, so 1000 places them behind a block written with priority 1.
        for (std::size_t i = 0; i < count; ++i) writer.enqueue(std::make_shared<HEHKeypair>(), 1000);
    }

    CacheUsage& config() { return *SafeSingleton<CacheUsage>::instance(); }
};

TEST_F(WriteBlockTest, ABlockAlreadyCachedOnlyCounts) {
    Block block = makeBlock();
    // The plaintext is put under the block's id beforehand, which is how writeBlock recognises it
    // as already handled.
    ASSERT_TRUE(blockCache()->putBlock(block.id, block.plain));
    const std::int64_t before = test::counterValue("AlreadyCloudifiedCount");
    EXPECT_TRUE(write(block));
    EXPECT_EQ(test::counterValue("AlreadyCloudifiedCount"), before + 1);
    EXPECT_FALSE(outgoingCache()->contains(block.id));
    EXPECT_EQ(CloudWriter_ThreadGroup::queue()->size(), 0u);
}

TEST_F(WriteBlockTest, WithoutAConnectionItStagesWithItsPriority) {
    test::closePooledConnections();
    // With no open connection the rule answers false whatever the room and queue say, so the small
    // cache limit below cannot force an upload.
    ASSERT_EQ(openConnectionCount(), 0);
    config().setCacheSize(config().getCacheUsage() + 1);  // almost no room: would upload if it could
    CloudWriter writer;
    writer.enqueue(std::make_shared<HEHKeypair>(), 0);
    writer.enqueue(std::make_shared<HEHKeypair>(), 2);

    Block block = makeBlock();
    const std::int64_t before = test::counterValue("CloudWriterUploadCount");
    ASSERT_TRUE(write(block, 1));
    std::string record;
    ASSERT_TRUE(outgoingCache()->getBlock(block.id, record));
    // The record's content is the priority as decimal text.
    EXPECT_EQ(record, "1");
    std::string cached;
    ASSERT_TRUE(blockCache()->getBlock(block.id, cached));
    EXPECT_EQ(cached, block.plain);
    EXPECT_EQ(test::counterValue("CloudWriterUploadCount"), before + 1);
    // Queued between the items of priority 0 and 2.
    const auto queued = test::drain(*CloudWriter_ThreadGroup::queue());
    // The block was enqueued last but stands in the middle, so the order comes from the priority
    // and not from arrival.
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(hexEncode(queued[1]->blockId), block.id);
    EXPECT_FALSE(service().holdsBlock(block.id));
}

TEST_F(WriteBlockTest, UploadsAtOnceAtTheRoomAndQueueBoundaries) {
    // The lease is held to the end of the test, so the connection count stays at 1 or more in all
    // cases.
    ServerConnectionLease lease;
    ASSERT_TRUE(lease.get()->connect());
    ASSERT_GE(openConnectionCount(), 1);

    struct Case {
        const char* name;
        std::int64_t roomAboveUsage;  // the limit is the usage plus this; 0: no limit
        std::size_t queued;
        bool uploadNow;
    };
    const std::vector<Case> cases = {
        {"room of exactly 50 MiB", kRoom, 0, true}, {"one byte more room", kRoom + 1, 0, false},
        {"over-full cache", -100, 0, true},         {"no limit, 10000 queued", 0, 10000, false},
        {"no limit, 10001 queued", 0, 10001, true},
    };
    std::uint64_t salt = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied first, so that the queue holds exactly c.queued items: 10000 and 10001 give
        // different answers.
        test::drain(*CloudWriter_ThreadGroup::queue());
        fillQueue(c.queued);
        std::int64_t lent = 0;  // usage added to push the cache over its limit
        if (c.roomAboveUsage > 0) {
            config().setCacheSize(config().getCacheUsage() + static_cast<std::uint64_t>(c.roomAboveUsage));
        } else if (c.roomAboveUsage < 0) {
            config().setCacheSize(config().getCacheUsage() + 1);
            // For -100 the limit is usage + 1 and 101 bytes are lent, so the room is 1 - 101 =
            // -100. Raising the usage avoids subtracting from an unsigned limit.
            lent = 1 - c.roomAboveUsage;
            config().addCacheUsage(lent);
        } else {
            config().setCacheSize(0);
        }
        // A new salt per case: a block repeated from an earlier case could already be in "cache"
        // and would skip the decision.
        Block block = makeBlock(++salt);
        const std::int64_t before = test::counterValue("NetworkUploadCount");
        EXPECT_TRUE(write(block));
        // Given back before the checks, so that the next case computes its limit from the real
        // usage.
        config().addCacheUsage(-lent);
        EXPECT_EQ(test::counterValue("NetworkUploadCount"), before + (c.uploadNow ? 1 : 0));
        if (c.uploadNow) {
            EXPECT_TRUE(uploaded(block));
        } else {
            EXPECT_TRUE(staged(block));
        }
    }
}

// The "outgoing" record comes first: a block that cannot be listed is never left in "cache".
TEST_F(WriteBlockTest, ABlockThatCannotBeListedIsUploadedOrRefused) {
    test::closePooledConnections();  // staging would be the rule
    for (const bool serverTakesIt : {true, false}) {
        SCOPED_TRACE(serverTakesIt ? "server takes it" : "server refuses");
        // The bool serves as salt 1 or 0. The two passes need different blocks, because the
        // service still holds the one it took in the first.
        Block block = makeBlock(serverTakesIt);
        // A file where the record's folder belongs makes the record impossible to write.
        const std::filesystem::path blocker = outgoingCache()->blockPath(block.id).parent_path();
        test::writeFile(blocker, "not a folder");
        if (!serverTakesIt) service().hookReply("PUT", "UNAUTHORIZED\n");
        EXPECT_EQ(write(block), serverTakesIt);
        EXPECT_FALSE(blockCache()->contains(block.id));
        // Unable to stage, writeBlock falls back to an upload even without an open connection, and
        // its return value tells whether the service took the block.
        EXPECT_EQ(service().holdsBlock(block.id), serverTakesIt);
        EXPECT_EQ(CloudWriter_ThreadGroup::queue()->size(), 0u);
        std::filesystem::remove(blocker);
    }
}

// A staged block keeps the ciphertext of its encryption, in the process's bounded store, for the
// uploader.
TEST_F(WriteBlockTest, AStagedBlockKeepsItsCiphertextForTheUploader) {
    test::closePooledConnections();
    Block block = makeBlock();
    ASSERT_TRUE(write(block));
    // Encrypting the same plaintext again gives the same bytes, so this second run can stand for
    // the ciphertext that writeBlock kept.
    const auto sealed =
        encryptBlock(reinterpret_cast<const std::uint8_t*>(block.plain.data()), block.plain.size());
    const KeptCiphertext kept = KeptCiphertexts::instance().take(block.keypair.blockId);
    ASSERT_TRUE(kept.block);
    EXPECT_EQ(kept.plainLength, block.plain.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.block->ciphertext.get()),
                          kept.block->ciphertextLength),
              std::string(reinterpret_cast<const char*>(sealed->ciphertext.get()), sealed->ciphertextLength));
    blockCache()->removeBlock(block.id);
}

// Ciphertexts never taken (blocks never uploaded) hold no more memory than the budget: the oldest
// go first; one larger than the budget is not kept; a block kept twice is kept once.
TEST(KeptCiphertextsTest, HoldsNoMoreThanItsBudgetDroppingTheOldestFirst) {
    constexpr std::uint32_t kSize = 1000;
    const auto sealed = [](std::uint8_t tag, std::uint32_t size) {
        KeptCiphertext kept{std::make_unique<EncryptedBlock>(), size};
        // The tag is put in the first byte of the id, where id() below puts it too, so take() can
        // find the entry.
        kept.block->keypair.blockId[0] = tag;
        kept.block->ciphertext = std::make_unique<std::uint8_t[]>(size);
        kept.block->ciphertextLength = size;
        return kept;
    };
    const auto id = [](std::uint8_t tag) {
        std::array<std::uint8_t, kBlockIdSize> blockId{};
        blockId[0] = tag;
        return blockId;
    };
    KeptCiphertexts store(3 * kSize);
    // The budget holds three entries of 1000 bytes: the fourth pushes out 1 and the fifth pushes
    // out 2, which leaves 3, 4 and 5.
    for (std::uint8_t tag = 1; tag <= 5; ++tag) {
        store.keep(sealed(tag, kSize));
        EXPECT_LE(store.bytes(), 3 * kSize);
    }
    // Block 5 is there already. Counted as a new entry it would push out 3, which must still be
    // found below.
    store.keep(sealed(5, kSize));
    // At 3001 bytes this is one over the whole budget. It is turned away before any room is made,
    // so the other three stay.
    store.keep(sealed(9, 3 * kSize + 1));
    EXPECT_EQ(store.count(), 3u);
    EXPECT_EQ(store.bytes(), 3 * kSize);
    for (const std::uint8_t gone : {1, 2, 9}) EXPECT_FALSE(store.take(id(gone)).block) << int{gone};
    // Taking an entry hands over its ciphertext and removes it, which is why bytes and count reach
    // 0 below.
    for (const std::uint8_t kept : {3, 4, 5}) EXPECT_TRUE(store.take(id(kept)).block) << int{kept};
    EXPECT_EQ(store.bytes(), 0u);
    EXPECT_EQ(store.count(), 0u);
}

TEST_F(WriteBlockTest, AFailedCacheWriteLeavesNoRecord) {
    test::closePooledConnections();
    Block block = makeBlock();
    // The opposite of the case above: the "outgoing" record can be written, but the plaintext's
    // folder in "cache" cannot be made.
    const std::filesystem::path blocker = blockCache()->blockPath(block.id).parent_path();
    test::writeFile(blocker, "not a folder");
    EXPECT_FALSE(write(block));
    // The record is written before the plaintext, so it has to be withdrawn when the second write
    // fails; otherwise it would list a block that has no content.
    EXPECT_FALSE(outgoingCache()->contains(block.id));
    EXPECT_EQ(CloudWriter_ThreadGroup::queue()->size(), 0u);
    std::filesystem::remove(blocker);
}

}  // namespace
}  // namespace nimbora
