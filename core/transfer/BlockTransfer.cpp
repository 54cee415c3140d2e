#include "core/transfer/BlockTransfer.h"

#include <chrono>
#include <optional>
#include <utility>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/Hex.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/Sha256.h"
#include "core/session/ServerConnection.h"
#include "core/transfer/BlockFetchOwners.h"
#include "core/transfer/WriteBlock.h"

namespace nimbora {
namespace {

// With retry pauses refused, the short pauses inside a read or write of the connection still
// run; the pauses before a request is tried again (a second) do not.
constexpr std::chrono::milliseconds kLongestPauseUnderLock{100};

std::atomic<std::int32_t> activeUploads{0};
std::atomic<std::int32_t> activeFetches{0};

// Counts one block request in progress on `count` for its lifetime.
class ActiveTransferScope {
  public:
    explicit ActiveTransferScope(std::atomic<std::int32_t>& count) : count_(count) { count_.fetch_add(1); }
    ~ActiveTransferScope() { count_.fetch_sub(1); }
    ActiveTransferScope(const ActiveTransferScope&) = delete;
    ActiveTransferScope& operator=(const ActiveTransferScope&) = delete;

  private:
    std::atomic<std::int32_t>& count_;
};

bool isReservedBlockId(std::string_view hexId) {
    return hexId == emptyBlockId() || hexId == zeroBlockId();
}

bool digestMatches(std::span<const std::uint8_t> data, std::span<const std::uint8_t, kSha256Size> expected) {
    const Sha256Hash digest = sha256Digest(data);
    return std::equal(digest.begin(), digest.end(), expected.begin());
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The shared tail of getBlock and getBlockByHexId once "cache" has missed: fetch, check, decrypt,
// cache. A payload whose SHA-256 is not the identifier, or whose plaintext's SHA-256 is not the
// key, is damaged (CBC has no MAC, so it may well decrypt) and is neither used nor cached.
bool fetchBlock(ServerConnection& connection, const std::string& hexId,
                const std::array<std::uint8_t, kBlockIdSize>& blockId,
                const std::array<std::uint8_t, kBlockKeySize>& key, BlockData& out) {
    std::string payload;
    bool fetched;
    {
        ActiveTransferScope active(activeFetches);
        fetched = connection.getBlock(hexId, payload);
    }
    if (!fetched || !digestMatches(bytesOf(payload), blockId)) return false;
    const std::unique_ptr<DecryptedBlock> plain =
        decryptBlock(key, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    if (!plain || !digestMatches({plain->data, plain->length}, key)) return false;
    out = std::make_shared<const std::string>(reinterpret_cast<const char*>(plain->data), plain->length);
    blockCache()->putBlock(hexId, out);  // a failure to cache only costs a later fetch
    return true;
}

// The block from "cache", shared with its memory caches.
bool cachedBlock(const std::string& hexId, BlockData& out) {
    BlockData cached = blockCache()->getBlock(hexId);
    if (cached == nullptr || cached->empty()) return false;
    out = std::move(cached);
    return true;
}

// fetchBlock as the block's one fetch in flight: when another fetch of it is in flight, waits for
// that one and takes its result from "cache"; fetches itself when that one failed. The caller has
// its connection already, so an owner never waits for one.
bool fetchOwnedBlock(ServerConnection& connection, const std::string& hexId,
                     const std::array<std::uint8_t, kBlockIdSize>& blockId,
                     const std::array<std::uint8_t, kBlockKeySize>& key, BlockData& out) {
    const BlockFetchOwners::Claim claim = BlockFetchOwners::process().own(hexId);
    // Whether or not it waited: a fetch that ended between the caller's look into "cache" and the
    // claim (while the caller leased its connection, say) has stored the block too.
    if (cachedBlock(hexId, out)) return true;
    return fetchBlock(connection, hexId, blockId, key, out);
}

}  // namespace

std::int32_t activeTransferCount() {
    return activeUploads.load();
}

std::int32_t activeFetchCount() {
    return activeFetches.load();
}

BlockTransfer::BlockTransfer() = default;

BlockTransfer::~BlockTransfer() {
    // The pauses installed by connection() refer to this object.
    if (connection_ != nullptr) connection_->setTiming(ConnectionTiming::system());
}

ServerConnection* BlockTransfer::connection() {
    if (connection_ == nullptr) {
        connection_ = lease_.get();
        connection_->setTiming({[] { return std::chrono::steady_clock::now(); },
                                [this](std::chrono::milliseconds pause) {
                                    if (retryPausesRefused_ && pause > kLongestPauseUnderLock) return false;
                                    return pauseUnlessStopped(pause, stop_);
                                }});
    }
    return connection_;
}

bool BlockTransfer::getBlock(const HEHKeypair& keypair, BlockData& out) {
    const std::string hexId = hexEncode(keypair.blockId);
    if (isReservedBlockId(hexId)) {
        static const BlockData empty = std::make_shared<const std::string>();
        out = empty;
        return true;
    }
    if (cachedBlock(hexId, out)) return true;
    return fetchOwnedBlock(*connection(), hexId, keypair.blockId, keypair.key, out);
}

bool BlockTransfer::getBlock(const HEHKeypair& keypair, std::string& out) {
    BlockData data;
    if (!getBlock(keypair, data)) return false;
    out = *data;
    return true;
}

bool BlockTransfer::prefetchBlock(const HEHKeypair& keypair) {
    const std::string hexId = hexEncode(keypair.blockId);
    if (isReservedBlockId(hexId) || blockCache()->contains(hexId)) return true;
    // The connection is leased before the claim, as the readers do: an owner never waits for a
    // connection that a reader waiting for its fetch holds.
    ServerConnection& server = *connection();
    const BlockFetchOwners::Claim claim = BlockFetchOwners::process().tryOwn(hexId);
    if (!claim) return true;  // its owner stores it
    // An owner that ended just before the claim may have stored it.
    if (blockCache()->contains(hexId)) return true;
    BlockData plain;
    return fetchBlock(server, hexId, keypair.blockId, keypair.key, plain);
}

bool BlockTransfer::getBlockByHexId(std::string_view hexId, std::string_view hexKey, std::string& out) {
    const std::string id(hexId);
    if (isReservedBlockId(id)) {
        out.clear();
        return true;
    }
    BlockData data;
    if (!cachedBlock(id, data)) {
        HEHKeypair keypair;
        hexDecode(hexId, keypair.blockId);
        hexDecode(hexKey, keypair.key);
        if (!fetchOwnedBlock(*connection(), id, keypair.blockId, keypair.key, data)) return false;
    }
    out = *data;
    return true;
}

bool BlockTransfer::putBlock(const std::uint8_t* ciphertext, std::uint64_t length, std::uint64_t plainLength,
                             const std::array<std::uint8_t, kBlockIdSize>& blockId) {
    const std::string hexId = hexEncode(blockId);
    ServerConnection* server = connection();
    ActiveTransferScope active(activeUploads);
    return server->putBlock(hexId, {reinterpret_cast<const char*>(ciphertext), length}, plainLength);
}

std::vector<std::string> BlockTransfer::requestAll(const std::vector<ServerConnection::Frame>& frames,
                                                   bool puts) {
    ServerConnection* server = connection();
    std::optional<ActiveTransferScope> active;
    if (puts) active.emplace(activeUploads);
    return server->requestAll(frames);
}

std::string BlockTransfer::hasBlocks(std::span<const HEHKeypair> keypairs) {
    if (keypairs.empty()) return {};
    std::string ids;
    ids.reserve(keypairs.size() * (2 * kBlockIdSize + 1));
    for (const HEHKeypair& keypair : keypairs) {
        if (!ids.empty()) ids += ':';
        ids += hexEncode(keypair.blockId);
    }
    const std::string reply = connection()->hasBlocks(ids);
    if (reply.empty()) return {};
    std::string answer(keypairs.size(), '?');
    reply.copy(answer.data(), std::min(answer.size(), reply.size()));
    return answer;
}

void BlockTransfer::sendFetchHint(std::string_view ids) {
    connection()->sendPrefetchHint(ids);
}

bool BlockTransfer::encryptAndUpload(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair,
                                     bool stageOnFailure) {
    const std::unique_ptr<EncryptedBlock> block = encryptBlock(data, length);
    if (!block) return false;
    keypair = block->keypair;
    if (uploadEncrypted(*block, length)) return true;
    // The caller treats a staged block as kept.
    return stageOnFailure && writeBlock(data, length, keypair, 0, false).ok && syncStagedBlocks();
}

bool BlockTransfer::uploadEncrypted(const EncryptedBlock& block, std::uint64_t plainLength) {
    const std::string answer = hasBlocks({&block.keypair, 1});
    if (answer.empty()) return false;
    if (answer == "1") {
        countUsage("BlockCacheHitCount");
        return true;
    }
    countUsage("BlockCacheMissCount");
    return putBlock(block.ciphertext.get(), block.ciphertextLength, plainLength, block.keypair.blockId);
}

std::string BlockTransfer::keypairText(const HEHKeypair& keypair) {
    return hexEncode(keypair.blockId) + ":" + hexEncode(keypair.key);
}

}  // namespace nimbora
