// The rule for a block written through the virtual drive: upload it at once, or stage it in
// "outgoing" and "cache" for the background uploader (CloudWriter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/blockstore/HEHKeypair.h"

namespace nimbora {

class BlockTransfer;

// What became of a block that was to be stored or fetched: done, or why not (a sentence for the
// log, naming the store or the request that failed).
struct BlockResult {
    bool ok = false;
    std::string reason;  // empty when ok

    static BlockResult done() { return {true, {}}; }
    static BlockResult failed(std::string why) { return {false, std::move(why)}; }
    explicit operator bool() const { return ok; }
};

// Staging gives way to an immediate upload at or below this much free cache room...
inline constexpr std::int64_t kUploadNowCacheRoom = 52428800;  // 50 MiB
// ...or when more than this many blocks already wait for the background uploader.
inline constexpr std::size_t kUploadNowQueueLength = 10000;

// Whether writeBlock uploads at once: only while a server connection is open, and then when the
// background queue is longer than kUploadNowQueueLength or a cache limit is set (`cacheLimit`
// not 0) and the free room (`cacheRoom`, negative when over-full) is at most kUploadNowCacheRoom.
bool shouldUploadNow(std::int32_t openConnections, std::size_t queueLength, std::uint64_t cacheLimit,
                     std::int64_t cacheRoom);

// Stores a written block. With `encryptFirst` the block is encrypted and its keypair written into
// `keypair`, and that ciphertext is what gets uploaded (at once, or kept for the uploader in
// KeptCiphertexts); otherwise `keypair` already names it. A block "cache"
// holds already is done. Otherwise it is uploaded at once (shouldUploadNow) or staged: its
// "outgoing" record (the priority) first, then its plaintext in "cache", then its keypair on the
// CloudWriter queue with `priority` (smaller first). Fails, with why, when it could neither be
// staged nor uploaded; a staged block is always listed in "outgoing". A staged block outlives a
// crash of the process at once and a power loss once syncStagedBlocks has run: a caller that
// acknowledges the data (a commit of the drive, a whole-file upload that falls back to staging)
// calls it first. An upload at once goes over `uploader` when given (and follows its pauses),
// else over a transfer of its own.
BlockResult writeBlock(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair,
                       std::uint64_t priority, bool encryptFirst, BlockTransfer* uploader = nullptr);

// The retry rule for a block stored while its caller holds a lock others wait for (the drive's
// tree lock): writeBlock over `transfer` with its retry pauses refused for the call, so that
// nothing sleeps.
// A block the server refuses is tried once; the caller keeps a block that failed and tries it
// again at its next commit, and a staged block is the background uploader's to retry. `keypair`
// takes the stored block's keypair only once it was stored.
BlockResult storeBlockWithoutWaiting(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair,
                                     std::uint64_t priority, BlockTransfer& transfer);

// Makes every block staged so far survive a power loss: the "outgoing" records first, then the
// plaintext in "cache" (CacheManager::syncPuts). One sync pass covers all the blocks staged since
// the last one, by any caller. False when a sync failed.
bool syncStagedBlocks();

}  // namespace nimbora
