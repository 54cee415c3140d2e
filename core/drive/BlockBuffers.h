// The in-memory blocks of the drive's open files: a block's content brought into a buffer of the
// pool, a changed block stored, and buffers given back. Called under the folder's tree lock, so
// nothing here sleeps: a block that cannot be stored or fetched fails at once, with why.
#pragma once

#include <cstdint>
#include <string>

#include "core/transfer/BlockTransfer.h"
#include "core/transfer/WriteBlock.h"
#include "core/vfs/VFSEntry.h"

namespace nimbora {

// The priority at which the drive stores the blocks of file data.
inline constexpr std::uint64_t kDataBlockPriority = 1;

// A block's content in a buffer of the pool, or why it could not be had (buffer null).
struct FetchedBlock {
    BlockBufferPool::Buffer buffer;
    std::string reason;  // empty when fetched
};

// The plaintext of the block `keypair` names (from "cache" or the server, checked against the
// keypair) in a buffer of the pool, zero past its `length`. No buffer, with why, when the block
// cannot be had or holds more than a block.
FetchedBlock fetchBlockContent(BlockTransfer& transfer, const HEHKeypair& keypair, std::uint32_t& length);

// Stores `length` bytes of plaintext by storeBlockWithoutWaiting over `transfer`: staged, or
// uploaded at once, tried once. `keypair` takes the stored block's keypair only once it was stored.
BlockResult storeBlockContent(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair,
                              std::uint64_t priority, BlockTransfer& transfer);

// Stores the buffer of a dirty record as storeBlockContent does, at the priority of data blocks;
// once stored, the record names the new block, is clean, needs no fetch hint and is not marked
// for read-ahead (its staged copy leaves "cache" once it is uploaded). A failure leaves the record
// unchanged.
BlockResult storeDirtyBlock(BlockRecord& record, BlockTransfer& transfer);

// Gives the record's buffer back to the pool.
void returnBlockBuffer(BlockRecord& record);
// Gives back the buffers of every record without unwritten changes.
void returnCleanBuffers(VFSEntry& entry);

}  // namespace nimbora
