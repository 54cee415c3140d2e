#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Log.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/transfer/CloudWriter.h"
#include "core/transfer/KeptCiphertexts.h"
#include "core/transfer/WriteBlock.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/transfer/TransferTestService.h"

namespace nimbora {
namespace {

std::string blockIdText(std::uint64_t seed) {
    return test::testBlockId(static_cast<int>(seed % 1000000));
}

std::vector<std::string> queuedIds() {
    std::vector<std::string> ids;
    for (const auto& item : test::drain(*CloudWriter_ThreadGroup::queue())) {
        ids.push_back(hexEncode(item->blockId));
        EXPECT_EQ(item->key, HEHKeypair{}.key) << "recovered keypairs carry the identifier only";
    }
    return ids;
}

TEST(CloudWriterRecoveryTest, RequeuesGoodRecordsInPriorityOrderAndDropsBadOnes) {
    CacheManager* outgoing = outgoingCache();
    const std::filesystem::path folder = outgoing->folder();
    const std::uint64_t seed = test::testSeed();
    const std::string first = blockIdText(seed);
    const std::string second = blockIdText(seed + 1);
    std::string upper = blockIdText(seed + 2);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    const std::string letters = blockIdText(seed + 3);
    const std::string empty = blockIdText(seed + 4);
    const std::string negative = blockIdText(seed + 5);
    const std::string corrupt = blockIdText(seed + 6);
    const std::string badName = "not-an-identifier";

    ASSERT_TRUE(outgoing->putBlock(first, "42"));
    ASSERT_TRUE(outgoing->putBlock(second, "7"));
    ASSERT_TRUE(outgoing->putBlock(upper, "9"));
    ASSERT_TRUE(outgoing->putBlock(letters, "4x2"));
    ASSERT_TRUE(outgoing->putBlock(negative, "18446744073709551616"));  // does not fit in 64 bits
    test::plantBlock(folder, empty, "");
    test::plantBlock(folder, badName, "1");
    test::writeFile(outgoing->blockPath(corrupt), std::string("\0\0\0\0"
                                                              "12",
                                                              6));  // a wrong checksum

    CloudWriter writer;
    requeueOutgoingBlocks(writer);
    std::string lowerUpper = upper;
    std::transform(lowerUpper.begin(), lowerUpper.end(), lowerUpper.begin(),
                   [](char c) { return std::tolower(c); });
    EXPECT_EQ(queuedIds(), (std::vector<std::string>{second, lowerUpper, first}));

    const std::vector<std::string> left = outgoing->listBlockIds();
    for (const std::string& kept : {first, second, upper}) {
        EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end()) << kept;
        outgoing->removeBlock(kept);
    }
    for (const std::string& dropped : {letters, empty, negative, corrupt, badName}) {
        EXPECT_EQ(std::find(left.begin(), left.end(), dropped), left.end()) << dropped;
    }
}

// Takes away this thread's right to read `path`: mode 000, and for root the capabilities that
// pass over file modes (for the rest of the thread). True when a read of it now fails.
bool makeUnreadable(const std::filesystem::path& path) {
    std::filesystem::permissions(path, std::filesystem::perms::none);
    if (::geteuid() == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0) return false;
        for (const unsigned capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            data[capability / 32].effective &= ~(1u << (capability % 32));
        }
        if (::syscall(SYS_capset, &header, data) != 0) return false;
    }
    return !std::ifstream(path).is_open();
}

// The workers of the process-wide group: each case runs in a child process.

std::string startWriters(int count) {
    static std::vector<std::unique_ptr<CloudWriter>> writers;  // outlive their threads
    for (int i = 0; i < count; ++i) {
        writers.push_back(std::make_unique<CloudWriter>());
        if (!writers.back()->start()) return "a worker did not start";
    }
    return "";
}

struct StagedBlock {
    std::string plain;
    std::string id;
};

StagedBlock stage(std::uint64_t seed) {
    StagedBlock block{test::randomBytes(60000, seed), {}};
    HEHKeypair keypair;
    EXPECT_TRUE(writeBlock(reinterpret_cast<const std::uint8_t*>(block.plain.data()), block.plain.size(),
                           keypair, 1, true));
    block.id = hexEncode(keypair.blockId);
    return block;
}

bool outgoingHoldsOnly(const std::vector<std::string>& ids) {
    std::vector<std::string> left = outgoingCache()->listBlockIds();
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = ids;
    std::sort(expected.begin(), expected.end());
    return left == expected;
}

TEST(CloudWriterRecoveryTest, ARecordThatCannotBeReadNowIsKeptAndItsBlockQueuedLast) {
    // The child gives up rights it cannot take back.
    test::expectInChild([]() -> std::string {
        CacheManager* outgoing = outgoingCache();
        const std::uint64_t seed = test::testSeed();
        const std::string unreadable = blockIdText(seed);
        const std::string readable = blockIdText(seed + 1);
        test::plantBlock(outgoing->folder(), unreadable, "3");
        test::plantBlock(outgoing->folder(), readable, "42");
        struct Cleanup {  // the stores are shared with the parent
            CacheManager* store;
            std::vector<std::string> ids;
            ~Cleanup() {
                for (const std::string& id : ids) store->removeBlock(id);
            }
        } cleanup{outgoing, {unreadable, readable}};
        if (!makeUnreadable(outgoing->blockPath(unreadable))) return "the record stays readable";

        std::vector<std::string> lines;
        LogSink previous =
            setLogSink([&lines](LogLevel, std::string_view line) { lines.emplace_back(line); });
        CloudWriter writer;
        requeueOutgoingBlocks(writer);
        setLogSink(std::move(previous));

        if (queuedIds() != std::vector<std::string>{readable, unreadable}) return "not queued in that order";
        if (lines.size() != 1 || lines[0].find(unreadable) == std::string::npos) return "not logged once";
        // The record is intact, and is read as before once it can be.
        std::filesystem::permissions(outgoing->blockPath(unreadable), std::filesystem::perms::owner_all);
        std::string value;
        if (!outgoing->getBlock(unreadable, value) || value != "3") return "the record was not kept";
        return "";
    });
}

TEST(CloudWriterTest, UploadsStagedBlocksAndReportsLostOnes) {
    test::expectInChild([]() -> std::string {
        test::LocalService& service = test::TransferService::get().service();
        test::closePooledConnections();  // writeBlock stages
        const std::uint64_t seed = test::testSeed();
        std::vector<StagedBlock> blocks;
        for (std::uint64_t i = 0; i < 3; ++i) blocks.push_back(stage(seed + i));
        // Listed, but its plaintext is gone.
        const std::string lost = blockIdText(seed + 10);
        outgoingCache()->putBlock(lost, "1");
        // Listed and cached, but its plaintext encrypts to another identifier.
        const std::string mismatched = blockIdText(seed + 30);
        outgoingCache()->putBlock(mismatched, "1");
        blockCache()->putBlock(mismatched, "bytes that encrypt to another identifier");
        // Listed, cached, but unreadable for now: a folder stands where its file belongs, and its
        // ciphertext is no longer kept in memory.
        const StagedBlock unreadable = stage(seed + 20);
        HEHKeypair unreadableKeypair;
        hexDecode(unreadable.id, unreadableKeypair.blockId);
        KeptCiphertexts::instance().take(unreadableKeypair.blockId);
        blockCache()->removeBlock(unreadable.id);
        std::filesystem::create_directories(blockCache()->blockPath(unreadable.id));
        struct Cleanup {  // the stores are shared with the parent and the cases after this one
            std::string id;
            ~Cleanup() {
                std::error_code ignored;
                std::filesystem::remove_all(blockCache()->blockPath(id), ignored);
                outgoingCache()->removeBlock(id);
            }
        } cleanup{unreadable.id};
        // The first two uploads are refused; the uploader tries again.
        service.hookReply("PUT", "UNAUTHORIZED\n", 2);

        const std::int64_t lostBefore = test::counterValue(kLostStagedBlockCounter);
        if (const std::string failure = startWriters(2); !failure.empty()) return failure;
        // An upload drops the record, then the cached plaintext: both are awaited.
        const auto uploadsEnded = [&] {
            return outgoingHoldsOnly({unreadable.id}) &&
                   std::none_of(blocks.begin(), blocks.end(),
                                [](const StagedBlock& block) { return blockCache()->contains(block.id); });
        };
        if (!test::waitUntil(uploadsEnded)) return "staged blocks were not uploaded, or stayed in the cache";
        for (const StagedBlock& block : blocks) {
            if (!service.holdsBlock(block.id)) return "block " + block.id + " is not on the service";
        }
        if (test::counterValue(kLostStagedBlockCounter) != lostBefore + 2)
            return "the lost blocks were not both counted";

        // Once the block can be read again it is uploaded too.
        std::filesystem::remove(blockCache()->blockPath(unreadable.id));
        blockCache()->putBlock(unreadable.id, unreadable.plain);
        if (!test::waitUntil([] { return outgoingCache()->listBlockIds().empty(); })) {
            return "the unreadable block was dropped or never retried";
        }
        if (!service.holdsBlock(unreadable.id)) return "the formerly unreadable block is not on the service";
        return "";
    });
}

// The uploader sends the ciphertext writeBlock made, without reading or encrypting the staged
// plaintext again; once that ciphertext was dropped, it encrypts the staged plaintext to the same
// bytes.
TEST(CloudWriterTest, SendsTheFirstEncryptionsBytesKeptOrNot) {
    test::expectInChild([]() -> std::string {
        test::LocalService& service = test::TransferService::get().service();
        test::closePooledConnections();  // writeBlock stages
        const std::uint64_t seed = test::testSeed();
        const std::int64_t lostBefore = test::counterValue(kLostStagedBlockCounter);
        struct Case {
            const char* name;
            std::string plain;
        };
        std::string text;
        while (text.size() < kBlockSize) text += "a line of text " + std::to_string(text.size()) + "\n";
        text.resize(kBlockSize);
        const std::vector<Case> cases = {
            {"random", test::randomBytes(kBlockSize, seed)},
            {"text", text},
            {"zero", std::string(kBlockSize - 1, '\0') + static_cast<char>(seed)}};
        struct Expected {
            std::string label;
            std::string id;
            std::string ciphertext;
        };
        std::vector<Expected> expected;
        for (const bool kept : {true, false}) {
            for (const Case& c : cases) {
                std::string plain = c.plain;
                plain[0] = static_cast<char>(kept);  // a block of its own per row
                const auto sealed =
                    encryptBlock(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
                const std::string id = hexEncode(sealed->keypair.blockId);
                HEHKeypair keypair;
                if (!writeBlock(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), keypair, 1,
                                true))
                    return std::string("writeBlock failed for ") + c.name;
                if (kept) {
                    // Without the kept ciphertext this block could no longer be uploaded.
                    blockCache()->removeBlock(id);
                } else if (!KeptCiphertexts::instance().take(keypair.blockId).block) {
                    return std::string("no ciphertext was kept for ") + c.name;
                }
                expected.push_back({std::string(kept ? "kept " : "dropped ") + c.name, id,
                                    std::string(reinterpret_cast<const char*>(sealed->ciphertext.get()),
                                                sealed->ciphertextLength)});
            }
        }
        if (const std::string failure = startWriters(2); !failure.empty()) return failure;
        // An upload drops the record, then the cached plaintext: both are awaited.
        const auto uploadsEnded = [&] {
            return outgoingCache()->listBlockIds().empty() &&
                   std::none_of(expected.begin(), expected.end(),
                                [](const Expected& block) { return blockCache()->contains(block.id); });
        };
        if (!test::waitUntil(uploadsEnded)) return "staged blocks were not uploaded, or stayed in the cache";
        for (const Expected& block : expected) {
            if (service.block(block.id) != block.ciphertext)
                return block.label + ": other bytes on the service";
        }
        if (KeptCiphertexts::instance().count() != 0) return "a ciphertext stayed in memory";
        // Each block was queued twice (written, then the recovery pass): the entry that finds
        // another worker's upload done or under way leaves it at that.
        if (test::counterValue(kLostStagedBlockCounter) != lostBefore) return "a block was counted lost";
        return "";
    });
}

// The recovery pass queues every staged block again, so a block can be queued twice. While one
// worker uploads the kept ciphertext, the other entry finds neither that ciphertext nor the staged
// plaintext: it must leave the block to the upload, not drop it as lost.
TEST(CloudWriterTest, ABlockQueuedTwiceIsLeftToTheUploadOfItsKeptCiphertext) {
    test::expectInChild([]() -> std::string {
        test::LocalService& service = test::TransferService::get().service();
        test::closePooledConnections();  // writeBlock stages
        const StagedBlock block = stage(test::testSeed());
        blockCache()->removeBlock(block.id);  // only the kept ciphertext can upload it now
        auto keypair = std::make_shared<HEHKeypair>();
        hexDecode(block.id, keypair->blockId);
        service.hookDelay("PUT", 2.0);  // the other entry is popped while the upload waits

        const std::int64_t lostBefore = test::counterValue(kLostStagedBlockCounter);
        if (const std::string failure = startWriters(2); !failure.empty()) return failure;
        CloudWriter extra;
        for (int i = 0; i < 3; ++i) extra.enqueue(keypair, 0);
        if (!test::waitUntil([] { return outgoingCache()->listBlockIds().empty(); }))
            return "the staged block was never uploaded";
        if (!service.holdsBlock(block.id)) return "the record went before the block reached the service";
        if (test::counterValue(kLostStagedBlockCounter) != lostBefore) return "the block was counted lost";
        return "";
    });
}

TEST(CloudWriterTest, AQueueShutdownEndsWaitingWorkers) {
    test::expectInChild([]() -> std::string {
        test::TransferService::get();  // signed in
        if (const std::string failure = startWriters(2); !failure.empty()) return failure;
        if (!test::waitUntil([] { return runningWorkerCount() == 2; })) return "the workers did not run";
        CloudWriter_ThreadGroup::shutdown();
        if (!test::waitUntil([] { return runningWorkerCount() == 0; })) return "the workers did not end";
        return "";
    });
}

TEST(CloudWriterTest, AWorkerThatNeverSawALoginEndsWithoutTouchingTheStores) {
    test::expectInChild([]() -> std::string {
        const std::string id = blockIdText(test::testSeed());
        outgoingCache()->putBlock(id, "5");
        if (const std::string failure = startWriters(1); !failure.empty()) return failure;
        if (!test::waitUntil([] { return runningWorkerCount() == 1; })) return "the worker did not run";
        SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
        if (!test::waitUntil([] { return runningWorkerCount() == 0; })) return "the worker did not end";
        if (CloudWriter_ThreadGroup::queue()->size() != 0) return "the recovery pass ran";
        if (!outgoingCache()->contains(id)) return "the record was touched";
        return "";
    });
}

}  // namespace
}  // namespace nimbora
