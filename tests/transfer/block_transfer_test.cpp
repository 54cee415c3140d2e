/*
 * Runs BlockTransfer against a local test service and checks three things: what the caller gets
 * back, which requests reach the service, and what is left in the block cache and the outgoing
 * cache. Most cases seal random plaintext into ciphertext, then either store it for a fetch or
 * compare it with what an upload sent. A TranscriptMark is taken after the setup, so its request
 * lists cover only the action under test. Hooks replace, delay or fail replies to reach the error
 * and timing paths. Caches, queue and counters outlive a single transfer object, so cases compare
 * counters with earlier readings or undo what they staged.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/BlockHeader.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Hex.h"
#include "core/transfer/BlockTransfer.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/transfer/TransferTestService.h"

namespace nimbora {
namespace {

using test::TranscriptMark;

// The result points into the string's own buffer, so the string must stay alive and unchanged
// while the pointer is in use.
const std::uint8_t* bytes(const std::string& text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

struct SealedBlock {
    HEHKeypair keypair;
    std::string ciphertext;
};

// Copies the ciphertext by its explicit length, because it is binary and may contain zero bytes.
// Sealing the same plaintext again must give the same identifier and bytes; the upload case below
// depends on that.
SealedBlock seal(const std::string& plain) {
    const std::unique_ptr<EncryptedBlock> block = encryptBlock(bytes(plain), plain.size());
    return {block->keypair,
            std::string(reinterpret_cast<const char*>(block->ciphertext.get()), block->ciphertextLength)};
}

// Fills in the identifier only and leaves the key at its default, which suits identifiers that are
// answered without decrypting anything.
HEHKeypair keypairOfHexId(const std::string& hexId) {
    HEHKeypair keypair;
    hexDecode(hexId, keypair.blockId);
    return keypair;
}

class BlockTransferTest : public test::TransferTest {};

TEST_F(BlockTransferTest, ReservedIdentifiersAreEmptyBlocksWithoutAnyRequest) {
    const TranscriptMark mark(service());
    BlockTransfer transfer;
    for (const std::string& id : {emptyBlockId(), zeroBlockId()}) {
        // The old content shows that success really clears the output, rather than leaving a
        // string that was empty already.
        std::string out = "old";
        EXPECT_TRUE(transfer.getBlock(keypairOfHexId(id), out)) << id;
        EXPECT_TRUE(out.empty());
        out = "old";
        EXPECT_TRUE(transfer.getBlockByHexId(id, std::string(64, 'f'), out)) << id;
        EXPECT_TRUE(out.empty());
    }
    EXPECT_TRUE(mark.received().empty());
    // The empty answer must not leave an entry in the cache either.
    EXPECT_FALSE(blockCache()->contains(zeroBlockId()));
}

TEST_F(BlockTransferTest, FetchesDecryptsAndCachesThenServesFromCache) {
    const std::string plain = test::randomBytes(300000, test::testSeed());
    const SealedBlock block = seal(plain);
    const std::string id = hexEncode(block.keypair.blockId);
    // The service works out the identifier from the bytes it receives, so this also checks that
    // both sides agree on it before anything is fetched.
    ASSERT_EQ(service().putBlock(block.ciphertext), id);

    const TranscriptMark mark(service());
    BlockTransfer transfer;
    std::string out;
    ASSERT_TRUE(transfer.getBlock(block.keypair, out));
    EXPECT_EQ(out, plain);
    EXPECT_TRUE(blockCache()->contains(id));
    // Cleared so that the second comparison cannot pass on the first read's result.
    out.clear();
    ASSERT_TRUE(transfer.getBlockByHexId(id, hexEncode(block.keypair.key), out));
    EXPECT_EQ(out, plain);
    // Two reads but one GET: the second read, made through the hex overload, came from the cache.
    EXPECT_EQ(mark.commands("GET"), std::vector<std::string>{"GET:" + id});
    EXPECT_EQ(activeTransferCount(), 0);
}

TEST_F(BlockTransferTest, ACachedEmptyValueCountsAsMissing) {
    const std::string plain = test::randomBytes(1000, test::testSeed());
    const SealedBlock block = seal(plain);
    const std::string id = service().putBlock(block.ciphertext);
    // The entry exists but holds no bytes. Taking it as a hit would return an empty block as a
    // success, so the read has to go to the service.
    test::plantBlock(blockCache()->folder(), id, "");

    const TranscriptMark mark(service());
    BlockTransfer transfer;
    std::string out;
    ASSERT_TRUE(transfer.getBlockByHexId(id, hexEncode(block.keypair.key), out));
    EXPECT_EQ(out, plain);
    EXPECT_EQ(mark.commands("GET").size(), 1u);
}

// CBC has no MAC: a damaged middle of a block still decrypts, so only the digests tell.
TEST_F(BlockTransferTest, DamagedBlocksAreRejectedAndNotCached) {
    const std::string plain = test::randomBytes(200000, test::testSeed());  // stored uncompressed
    const SealedBlock block = seal(plain);
    const std::string id = hexEncode(block.keypair.blockId);

    std::string flipped = block.ciphertext;
    // Flips one bit halfway through. CBC garbles only the cipher block that holds it and one bit
    // of the next, so the header in front and the end of the ciphertext stay intact and decryption
    // still succeeds.
    flipped[100000] = static_cast<char>(flipped[100000] ^ 0x40);
    ASSERT_NE(decryptBlock(block.keypair.key, bytes(flipped), flipped.size()), nullptr)
        << "the damage must survive decryption for this case to mean anything";

    // Other content sealed under the block's key: its identifier is right, its plaintext is not.
    const std::string other = test::randomBytes(200000, test::testSeed() + 1);
    // encryptBlock accepts no key, so the forged block is put together by hand: a header for the
    // other content, then that content, encrypted under the first block's key.
    const BlockHeaderBytes header = encodeBlockHeader(false, static_cast<std::uint32_t>(other.size()));
    std::uint64_t forgedLength = 0;
    const auto forged = encryptBuffer(header.data(), header.size(), bytes(other), other.size(),
                                      block.keypair.key, forgedLength);
    const std::string forgedText(reinterpret_cast<const char*>(forged.get()), forgedLength);
    HEHKeypair forgedKeypair = block.keypair;
    // Only the identifier is replaced, by the one the service computed for the forged bytes. The
    // key stays, so the identifier check passes and the plaintext check alone can reject the
    // block.
    hexDecode(service().putBlock(forgedText), forgedKeypair.blockId);

    struct Case {
        const char* name;
        HEHKeypair keypair;
        std::optional<std::string> servedBytes;  // a raw reply to "GET:" in place of the stored block
    };
    const std::vector<Case> cases = {
        {"ciphertext damaged on the way", block.keypair,
         "DATA:" + std::to_string(flipped.size()) + "\n" + flipped},
        {"plaintext does not match the key", forgedKeypair, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row without served bytes sets no hook and reads the forged block that was stored
        // above.
        if (c.servedBytes) service().hookReply("GET", *c.servedBytes);
        BlockTransfer transfer;
        // A failed fetch must leave the caller's string as it was, not hand over rejected
        // plaintext.
        std::string out = "untouched";
        EXPECT_FALSE(transfer.getBlock(c.keypair, out));
        EXPECT_EQ(out, "untouched");
        EXPECT_FALSE(blockCache()->contains(hexEncode(c.keypair.blockId)));
    }
}

// Each character of the result answers the keypair at the same position: with the held block first
// and the missing one second, the answer is "10".
TEST_F(BlockTransferTest, HasBlocksSpreadsTheReplyOverTheKeypairs) {
    const SealedBlock held = seal(test::randomBytes(5000, test::testSeed()));
    const SealedBlock missing = seal(test::randomBytes(5000, test::testSeed() + 1));
    service().putBlock(held.ciphertext);
    const std::vector<HEHKeypair> both = {held.keypair, missing.keypair};
    BlockTransfer transfer;

    const TranscriptMark mark(service());
    EXPECT_EQ(transfer.hasBlocks({}), "");
    EXPECT_TRUE(mark.received().empty());

    EXPECT_EQ(transfer.hasBlocks(both), "10");
    EXPECT_EQ(mark.commands("HAS"), std::vector<std::string>{"HAS:" + hexEncode(held.keypair.blockId) + ":" +
                                                             hexEncode(missing.keypair.blockId)});

    // Two keypairs are asked about each time. A reply of one digit is filled up with "?", and one
    // of four digits is cut to the first two. "NE" is also two characters long, so the length
    // alone does not tell an error from an answer.
    const std::vector<std::pair<std::string, std::string>> replies = {
        {"1\n", "1?"}, {"UNAUTHORIZED\n", ""}, {"NETWORK-ERROR\n", "NE"}, {"0110\n", "01"}};
    for (const auto& [reply, expected] : replies) {
        service().hookReply("HAS", reply);
        EXPECT_EQ(transfer.hasBlocks(both), expected) << reply;
    }
}

TEST_F(BlockTransferTest, EncryptAndUploadPutsWhatTheServerLacks) {
    const std::string plain = test::randomBytes(70000, test::testSeed());
    BlockTransfer transfer;
    HEHKeypair keypair;
    // The counters may already have moved in earlier cases, so only the difference from these
    // readings counts.
    const std::int64_t misses = test::counterValue("BlockCacheMissCount");
    const std::int64_t hits = test::counterValue("BlockCacheHitCount");

    // An answer that is no "1" counts as missing.
    service().hookReply("HAS", "NETWORK-ERROR\n");
    TranscriptMark mark(service());
    ASSERT_TRUE(transfer.encryptAndUploadNow(bytes(plain), plain.size(), keypair));
    EXPECT_EQ(keypair.blockId, seal(plain).keypair.blockId);
    EXPECT_EQ(mark.commands("PUT").size(), 1u);
    // Compares the stored bytes with a fresh sealing of the same plaintext, which works because
    // equal plaintext encrypts to equal bytes.
    EXPECT_EQ(service().block(hexEncode(keypair.blockId)), seal(plain).ciphertext);
    EXPECT_EQ(test::counterValue("BlockCacheMissCount"), misses + 1);

    // A new mark leaves the first PUT out of the next check. The service holds the block by now,
    // so the same content must count as a hit and send nothing.
    mark = TranscriptMark(service());
    ASSERT_TRUE(transfer.encryptAndUpload(bytes(plain), plain.size(), keypair, true));
    EXPECT_TRUE(mark.commands("PUT").empty());
    EXPECT_EQ(test::counterValue("BlockCacheHitCount"), hits + 1);
    EXPECT_EQ(activeTransferCount(), 0);
}

TEST_F(BlockTransferTest, AFailedPutIsStagedOnlyWhenAsked) {
    const std::string plain = test::randomBytes(9000, test::testSeed());
    const std::string id = hexEncode(seal(plain).keypair.blockId);
    BlockTransfer transfer;
    HEHKeypair keypair;

    // First round: without staging, a refused PUT is reported as a failure and leaves nothing in
    // either cache.
    service().hookReply("PUT", "UNAUTHORIZED\n");
    EXPECT_FALSE(transfer.encryptAndUploadNow(bytes(plain), plain.size(), keypair));
    EXPECT_FALSE(blockCache()->contains(id));
    EXPECT_FALSE(outgoingCache()->contains(id));

    service().hookReply("PUT", "UNAUTHORIZED\n");
    // With the last argument true, the same refusal returns true: success then means uploaded or
    // staged for later. Staging leaves an outgoing record, the cached block and one queue entry.
    ASSERT_TRUE(transfer.encryptAndUpload(bytes(plain), plain.size(), keypair, true));
    std::string record;
    ASSERT_TRUE(outgoingCache()->getBlock(id, record));
    EXPECT_EQ(record, "0");
    EXPECT_TRUE(blockCache()->contains(id));
    // Draining also empties the shared queue, so the entry does not reach a later case.
    const auto queued = test::drain(*CloudWriter_ThreadGroup::queue());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(hexEncode(queued[0]->blockId), id);
    outgoingCache()->removeBlock(id);
}

// A fetch is no upload: the count of pending work ("All changes uploaded") reads uploads only.
TEST_F(BlockTransferTest, CountsUploadsAndFetchesInProgressApart) {
    const SealedBlock fetched = seal(test::randomBytes(4000, test::testSeed()));
    service().putBlock(fetched.ciphertext);
    const std::string plain = test::randomBytes(5000, test::testSeed() + 1);
    BlockTransfer fetcher;
    BlockTransfer uploader;
    std::string out;

    // The delay keeps the request open long enough for the counter to be seen at 1.
    service().hookDelay("GET", 1.0);
    auto fetch = std::async(std::launch::async, [&] { return fetcher.getBlock(fetched.keypair, out); });
    EXPECT_TRUE(test::waitUntil([] { return activeFetchCount() == 1; }));
    EXPECT_EQ(activeTransferCount(), 0);
    EXPECT_TRUE(fetch.get());

    service().hookDelay("PUT", 1.0);
    const SealedBlock sealed = seal(plain);
    auto upload = std::async(std::launch::async, [&] {
        return uploader.putBlock(reinterpret_cast<const std::uint8_t*>(sealed.ciphertext.data()),
                                 sealed.ciphertext.size(), plain.size(), sealed.keypair.blockId);
    });
    EXPECT_TRUE(test::waitUntil([] { return activeTransferCount() == 1; }));
    EXPECT_EQ(activeFetchCount(), 0);
    EXPECT_TRUE(upload.get());
    // Both counts must fall back to zero once the calls have returned.
    EXPECT_EQ(activeTransferCount(), 0);
    EXPECT_EQ(activeFetchCount(), 0);
}

TEST_F(BlockTransferTest, ABlockInFlightIsFetchedOnceAndWaitedFor) {
    const std::string plain = test::randomBytes(200000, test::testSeed());
    const SealedBlock block = seal(plain);
    const std::string id = hexEncode(block.keypair.blockId);
    service().putBlock(block.ciphertext);

    // Rounds: the first fetch delivers; the first fetch fails, so the reader waiting for it
    // fetches the block itself.
    for (const bool ownerFails : {false, true}) {
        SCOPED_TRACE(ownerFails ? "the owner fails" : "the owner delivers");
        // The round before leaves the block in the cache, where the next read would find it
        // without sending a GET.
        blockCache()->removeBlock(id);
        const TranscriptMark mark(service());
        // Only one GET fails, so the reader's own attempt in this round can succeed.
        if (ownerFails) service().hookFail("GET", 1, "error");
        // Long enough that the worker and the reader below come while the first fetch is held,
        // on a loaded machine too.
        service().hookDelay("GET", 3.0);
        // Three separate objects show that a fetch in flight is known across transfers, not just
        // within one.
        BlockTransfer owner;
        BlockTransfer reader;
        BlockTransfer worker;
        std::string ownerOut;
        auto first = std::async(std::launch::async, [&] { return owner.getBlock(block.keypair, ownerOut); });
        // Once the service has seen the GET, the owner's fetch is surely in flight. Starting the
        // others earlier could let one of them become the owner.
        ASSERT_TRUE(test::waitUntil([&] { return mark.commands("GET").size() == 1; }));
        // Read-ahead leaves the block to its fetch in flight, without waiting.
        EXPECT_TRUE(worker.prefetchBlock(block.keypair));
        std::string readerOut;
        EXPECT_TRUE(reader.getBlock(block.keypair, readerOut));
        EXPECT_EQ(readerOut, plain);
        EXPECT_EQ(first.get(), !ownerFails);
        // The second GET of the failing round is the reader's own; read-ahead adds none in either
        // round.
        EXPECT_EQ(mark.commands("GET").size(), ownerFails ? 2u : 1u);
        service().clearHooks();
    }
}

}  // namespace
}  // namespace nimbora
