#include "core/transfer/WriteBlock.h"

#include <boost/lexical_cast.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/blockstore/CacheUsage.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/Hex.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ServerConnection.h"
#include "core/transfer/BlockTransfer.h"
#include "core/transfer/CloudWriter.h"
#include "core/transfer/KeptCiphertexts.h"

namespace nimbora {
namespace {

// An upload over `uploader`, or over a transfer of its own, which gives its connection back at once:
// of `sealed` when the block was encrypted already, else of the block encrypted now.
bool uploadNow(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair,
               const EncryptedBlock* sealed, BlockTransfer* uploader) {
    std::optional<BlockTransfer> own;
    BlockTransfer& transfer = uploader != nullptr ? *uploader : own.emplace();
    const bool uploaded = sealed != nullptr ? transfer.uploadEncrypted(*sealed, length)
                                            : transfer.encryptAndUpload(data, length, keypair, false);
    if (!uploaded) return false;
    countUsage("NetworkUploadCount");
    return true;
}

constexpr const char* kUploadRefused = "the server did not take its upload";

}  // namespace

bool shouldUploadNow(std::int32_t openConnections, std::size_t queueLength, std::uint64_t cacheLimit,
                     std::int64_t cacheRoom) {
    if (openConnections < 1) return false;
    if (queueLength > kUploadNowQueueLength) return true;
    // Without a limit the room is ample; with one, a negative room means the cache is over-full.
    return cacheLimit != 0 && cacheRoom <= kUploadNowCacheRoom;
}

BlockResult writeBlock(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair,
                       std::uint64_t priority, bool encryptFirst, BlockTransfer* uploader) {
    // The ciphertext of the first encryption goes to the upload, at once or through the uploader.
    std::unique_ptr<EncryptedBlock> sealed;
    if (encryptFirst) {
        sealed = encryptBlock(data, length);
        keypair = sealed->keypair;  // region kDefaultRegion
    }
    const std::string id = hexEncode(keypair.blockId);
    CacheManager* cache = blockCache();
    if (cache->contains(id)) {
        countUsage("AlreadyCloudifiedCount");
        return BlockResult::done();
    }

    CloudWriter writer;  // lends the group's queue; not started
    CacheUsage* usage = SafeSingleton<CacheUsage>::instance();
    const std::uint64_t limit = usage->getCacheSizeLimit();
    const bool triedNow =
        shouldUploadNow(openConnectionCount(), writer.queue()->size(), limit, usage->getFreeCacheSpace());
    if (triedNow && uploadNow(data, length, keypair, sealed.get(), uploader)) return BlockResult::done();

    // The record comes first: a block in "cache" must be on the server or listed here, also
    // after a crash between the two writes.
    CacheManager* outgoing = outgoingCache();
    if (!outgoing->putBlock(id, boost::lexical_cast<std::string>(priority))) {
        if (triedNow)
            return BlockResult::failed(std::string(kUploadRefused) +
                                       ", and \"outgoing\" did not take its record");
        if (uploadNow(data, length, keypair, sealed.get(), uploader)) return BlockResult::done();
        return BlockResult::failed(std::string("\"outgoing\" did not take its record, and ") +
                                   kUploadRefused);
    }
    if (!cache->putBlock(id,
                         std::make_shared<const std::string>(reinterpret_cast<const char*>(data), length))) {
        if (!cache->contains(id)) outgoing->removeBlock(id);
        return BlockResult::failed(triedNow ? std::string(kUploadRefused) + ", and \"cache\" did not take it"
                                            : "\"cache\" did not take it");
    }
    if (sealed) KeptCiphertexts::instance().keep({std::move(sealed), length});
    writer.enqueue(std::make_shared<HEHKeypair>(keypair), priority);
    countUsage("CloudWriterUploadCount");
    return BlockResult::done();
}

BlockResult storeBlockWithoutWaiting(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair,
                                     std::uint64_t priority, BlockTransfer& transfer) {
    const bool refused = transfer.refuseRetryPauses(true);
    HEHKeypair stored = keypair;
    BlockResult result;
    try {
        result = writeBlock(data, length, stored, priority, true, &transfer);
    } catch (...) {
        transfer.refuseRetryPauses(refused);
        throw;
    }
    transfer.refuseRetryPauses(refused);
    if (result) keypair = stored;
    return result;
}

bool syncStagedBlocks() {
    const bool records = outgoingCache()->syncPuts();
    return blockCache()->syncPuts() && records;
}

}  // namespace nimbora
