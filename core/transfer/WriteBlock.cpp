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

namespace nimbora {
namespace {

// An upload over `uploader`, or over a transfer of its own, which gives its connection back at once.
bool uploadNow(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair, BlockTransfer* uploader) {
    std::optional<BlockTransfer> own;
    BlockTransfer& transfer = uploader != nullptr ? *uploader : own.emplace();
    if (!transfer.encryptAndUpload(data, length, keypair, false)) return false;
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
    if (encryptFirst) {
        encryptBlock(data, length, &keypair);
        keypair.region = kDefaultRegion;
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
    if (triedNow && uploadNow(data, length, keypair, uploader)) return BlockResult::done();

    // The record comes first: a block in "cache" must be on the server or listed here, also
    // after a crash between the two writes.
    CacheManager* outgoing = outgoingCache();
    if (!outgoing->putBlock(id, boost::lexical_cast<std::string>(priority))) {
        if (triedNow)
            return BlockResult::failed(std::string(kUploadRefused) +
                                       ", and \"outgoing\" did not take its record");
        if (uploadNow(data, length, keypair, uploader)) return BlockResult::done();
        return BlockResult::failed(std::string("\"outgoing\" did not take its record, and ") +
                                   kUploadRefused);
    }
    if (!cache->putBlock(id,
                         std::make_shared<const std::string>(reinterpret_cast<const char*>(data), length))) {
        if (!cache->contains(id)) outgoing->removeBlock(id);
        return BlockResult::failed(triedNow ? std::string(kUploadRefused) + ", and \"cache\" did not take it"
                                            : "\"cache\" did not take it");
    }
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
