// Reading an open file, with read-ahead of the blocks that follow.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/blockstore/BlockCipher.h"
#include "core/drive/BlockBuffers.h"
#include "core/drive/DriveErrors.h"
#include "core/drive/DriveReadAhead.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/Log.h"
#include "core/transfer/ReadAhead.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {
namespace {

// Hands the open file's current block back to the pool before `index` becomes current, storing it
// first when it holds changes. A failed store leaves the block dirty with its buffer and throws.
void switchCurrentBlockForRead(VFSEntryContext& context, std::uint32_t index) {
    if (context.currentBlock == -1 || static_cast<std::uint32_t>(context.currentBlock) == index) return;
    const auto found = context.entry->blockMap.find(static_cast<std::uint32_t>(context.currentBlock));
    if (found == context.entry->blockMap.end() || !found->second.blockBuffer) return;
    BlockRecord& current = found->second;
    if (current.dirty) {
        const BlockResult stored = storeDirtyBlock(current, context.blockTransfer);
        if (!stored) {
            logWarning(LogCategory::Drive)
                << "Cannot write block " << context.currentBlock << " of " << context.entry->uuid
                << " before reading another: " << stored.reason;
            throw fskit::ECBFSError(kErrorReadFault);
        }
    }
    returnBlockBuffer(current);
}

// Queues the blocks after `index` for the prefetch workers and hints the server about farther ones.
void queueReadAheadAfter(BlockMap& blocks, std::uint32_t index) {
    const auto count = static_cast<std::uint32_t>(blocks.size());
    if (index + 1 >= count) return;
    // Indices run without gaps, so every index below count is there; a missing one is passed over.
    HEHKeypair none;
    bool passed = true;
    bool hinted = true;
    queueReadAhead(index, count, [&](std::uint32_t i) {
        const auto found = blocks.find(i);
        if (found == blocks.end()) return ReadAheadBlock{none, passed, hinted};
        return ReadAheadBlock{found->second.keypair, found->second.prefetched, found->second.hinted};
    });
}

// Brings block `index` of the open file into memory: its plaintext from "cache" or the server,
// checked against its keypair, becomes the block's buffer, and the block the context's current one.
void fetchBlockForRead(VFSEntryContext& context, std::uint32_t index, BlockRecord& record) {
    std::uint32_t length = 0;
    FetchedBlock fetched = fetchBlockContent(context.blockTransfer, record.keypair, length);
    if (!fetched.buffer) {
        logWarning(LogCategory::Drive)
            << "Block " << index << " of " << context.entry->uuid << " cannot be read: " << fetched.reason;
        throw fskit::ECBFSError(kErrorReadFault);
    }
    BlockBufferPool::Buffer buffer = std::move(fetched.buffer);
    try {
        switchCurrentBlockForRead(context, index);
    } catch (...) {
        BlockBufferPool::instance().release(std::move(buffer));
        throw;
    }
    context.currentBlock = static_cast<std::int32_t>(index);
    if (driveReadAhead()) queueReadAheadAfter(context.entry->blockMap, index);
    record.blockBuffer = std::move(buffer);
    record.length = length;
}

}  // namespace

void WinCBFS::ReadFileEvent(fskit::KitFileObject&, fskit::KitHandle userContext, std::int64_t position,
                            void* buffer, std::uint32_t bytesToRead, std::uint32_t& bytesRead) {
    std::lock_guard lock(folder_->treeLock());
    const std::shared_ptr<VFSEntryContext> context = folder_->findOpenContext(userContext);
    if (!context || !context->entry) {
        bytesRead = 0;
        return;
    }
    if (position < 0) throw fskit::ECBFSError(kErrorBadLength);
    VFSEntry& entry = *context->entry;
    auto offset = static_cast<std::uint64_t>(position);
    if (offset > entry.size) return;
    std::uint64_t remaining = std::min<std::uint64_t>(bytesToRead, entry.size - offset);
    std::uint32_t done = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (remaining > 0) {
        const auto index = static_cast<std::uint32_t>(offset / kBlockSize);
        const std::uint64_t within = offset % kBlockSize;
        const std::uint64_t chunk = std::min<std::uint64_t>(remaining, kBlockSize - within);
        // Reads never add blocks: a block the file's list does not have cannot be served.
        const auto found = entry.blockMap.find(index);
        if (found == entry.blockMap.end()) {
            logWarning(LogCategory::Drive)
                << "Block " << index << " of " << entry.uuid << " is not in its block list";
            throw fskit::ECBFSError(kErrorReadFault);
        }
        BlockRecord& record = found->second;
        if (!record.blockBuffer) fetchBlockForRead(*context, index, record);
        std::memcpy(out + done, record.blockBuffer.get() + within, chunk);
        done += static_cast<std::uint32_t>(chunk);
        offset += chunk;
        remaining -= chunk;
    }
    bytesRead = done;
}

}  // namespace nimbora
