// The in-memory blocks of the drive's open files: a block's content brought into a buffer of the
// pool, a changed block stored, and buffers given back. Called under the folder's tree lock.
#pragma once

#include <cstdint>

#include "core/transfer/BlockTransfer.h"
#include "core/vfs/VFSEntry.h"

namespace nimbora {

// The priority at which the drive stores the blocks of file data.
inline constexpr std::uint64_t kDataBlockPriority = 1;

// The plaintext of the block `keypair` names (from "cache" or the server, checked against the
// keypair) in a buffer of the pool, zero past its `length`. Null when the block cannot be had or
// holds more than a block (logged).
BlockBufferPool::Buffer fetchBlockContent(BlockTransfer& transfer, const HEHKeypair& keypair,
                                          std::uint32_t& length);

// Stores `length` bytes of plaintext: staged (writeBlock), else uploaded at once up to `uploads`
// times, a second apart. `keypair` takes the stored block's keypair only once it was stored
// (writeBlock writes its keypair argument even when it fails).
bool storeBlockContent(const std::uint8_t* data, std::uint64_t length, HEHKeypair& keypair,
                       std::uint64_t priority, BlockTransfer& transfer, int uploads);

// Stores the buffer of a dirty record as storeBlockContent does, at the priority of data blocks;
// once stored, the record names the new block, is clean and needs no fetch hint. False, with the
// record unchanged, when it could not be stored.
bool storeDirtyBlock(BlockRecord& record, BlockTransfer& transfer, int uploads);

// Gives the record's buffer back to the pool.
void returnBlockBuffer(BlockRecord& record);
// Gives back the buffers of every record without unwritten changes.
void returnCleanBuffers(VFSEntry& entry);

}  // namespace nimbora
