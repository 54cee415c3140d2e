/*
 * Moves block content between pool buffers and the transfer layer. A fetch copies the plaintext
 * into a pool buffer, and a store passes the buffer's bytes on and updates the record only on
 * success. Buffers of clean records can go back to the pool, since their content can be fetched
 * again by keypair.
 */
#include "core/drive/BlockBuffers.h"

#include <cstring>
#include <string>
#include <utility>

#include "core/blockstore/BlockCipher.h"

namespace nimbora {

FetchedBlock fetchBlockContent(BlockTransfer& transfer, const HEHKeypair& keypair, std::uint32_t& length) {
    BlockData shared;  // the copy of "cache"'s memory cache: copied once, into the block buffer
    if (!transfer.getBlock(keypair, shared)) {
        return {nullptr, "neither \"cache\" nor the server gave a copy of it that checks"};
    }
    const std::string& plaintext = *shared;
    // Checked before the copy, since the buffer is treated as kBlockSize bytes: a larger plaintext
    // would overrun it and make the padding length below wrap around.
    if (plaintext.size() > kBlockSize) {
        return {nullptr, "it holds " + std::to_string(plaintext.size()) + " bytes, more than a block"};
    }
    BlockBufferPool::Buffer buffer = BlockBufferPool::instance().acquire();
    std::memcpy(buffer.get(), plaintext.data(), plaintext.size());
    // Nothing here relies on acquire() clearing the buffer: with 100 bytes of plaintext, byte 100
    // onward is zeroed.
    std::memset(buffer.get() + plaintext.size(), 0, kBlockSize - plaintext.size());
    length = static_cast<std::uint32_t>(plaintext.size());
    return {std::move(buffer), {}};
}

BlockResult storeBlockContent(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair,
                              std::uint64_t priority, BlockTransfer& transfer) {
    return storeBlockWithoutWaiting(data, length, keypair, priority, transfer);
}

BlockResult storeDirtyBlock(BlockRecord& record, BlockTransfer& transfer) {
    BlockResult result = storeBlockContent(record.blockBuffer.get(), record.length, record.keypair,
                                           kDataBlockPriority, transfer);
    if (!result) return result;
    record.dirty = false;
    record.hinted = true;
    // The staged copy leaves "cache" once uploaded: a later read has read-ahead fetch it again.
    record.prefetched = false;
    return result;
}

void returnBlockBuffer(BlockRecord& record) {
    BlockBufferPool::instance().release(std::move(record.blockBuffer));
}

void returnCleanBuffers(VFSEntry& entry) {
    for (auto& [index, record] : entry.blockMap) {
        // A dirty record's buffer holds changes its keypair does not name yet, so it stays.
        if (!record.dirty && record.blockBuffer) returnBlockBuffer(record);
    }
}

}  // namespace nimbora
