// Writing, resizing, flushing and committing open files.
//
// Writes go into the 512 KiB buffers of the file's block records and mark them dirty. A dirty
// block is stored (encrypted and staged for upload) when its open file moves on to another
// block; a commit stores the rest and then the file's block list, all or nothing: the entry names
// a new list only when every block of it was stored, and a record's keypair changes only once its
// block was. The commit whose failure reaches the program runs in the flush (close(2) and
// fsync(2)); a flush that stored a change returns once the folder's change journal holds it (a
// staged block outlives a kill of the program at once), an fsync once the staged blocks and the
// journal are synced.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/drive/BlockBuffers.h"
#include "core/drive/BlockSealer.h"
#include "core/drive/DriveErrors.h"
#include "core/drive/DriveNames.h"
#include "core/drive/EntryAttributes.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/Log.h"
#include "core/transfer/WriteBlock.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {
namespace {

// The largest file the drive holds: its block list (one record per block, holes included) and
// its block records stay of a size memory and the block stores take in one piece.
constexpr std::uint64_t kMaxBlockCount = std::uint64_t{1} << 19;
constexpr std::uint64_t kMaxFileSize = kMaxBlockCount * kBlockSize;  // 256 GiB

std::uint64_t blockCountFor(std::uint64_t size) {
    return (size + kBlockSize - 1) / kBlockSize;
}

bool sameKeypair(const HEHKeypair& a, const HEHKeypair& b) {
    return std::memcmp(&a, &b, sizeof(HEHKeypair)) == 0;
}

// The open file moves to block `index`: the dirty block it worked in last goes to the sealer's
// workers, which store it while the writer goes on; its buffer is given back once the store is
// applied. A block that cannot be stored stays dirty with its buffer for the commit.
void leaveCurrentBlock(VFSEntryContext& context, const VFSEntryPtr& entry, std::uint32_t index,
                       BlockSealer& sealer) {
    if (context.currentBlock == -1 || static_cast<std::uint32_t>(context.currentBlock) == index) return;
    sealer.submit(entry, static_cast<std::uint32_t>(context.currentBlock));
}

// A buffer of the pool holding zeros.
BlockBufferPool::Buffer zeroBlockBuffer() {
    BlockBufferPool::Buffer buffer = BlockBufferPool::instance().acquire();
    std::memset(buffer.get(), 0, kBlockSize);
    return buffer;
}

// Brings into memory the blocks of the file that a write of `count` bytes at `start` lands in
// and that hold content (the records the file has now); blocks past its records need none. Only
// buffers are filled, nothing of the file changes. Returns how many bytes from `start` can be
// written: all of them, or those before the first block that cannot be had (logged with why).
std::uint32_t fetchBlocksForWrite(VFSEntryContext& context, VFSEntry& entry, std::uint64_t start,
                                  std::uint32_t count) {
    std::uint64_t at = start;
    const std::uint64_t end = start + count;
    while (at < end) {
        const auto index = static_cast<std::uint32_t>(at / kBlockSize);
        const auto found = entry.blockMap.find(index);
        if (found != entry.blockMap.end() && !found->second.blockBuffer) {
            BlockRecord& record = found->second;
            std::uint32_t length = 0;
            FetchedBlock fetched = fetchBlockContent(context.blockTransfer, record.keypair, length);
            if (!fetched.buffer) {
                logWarning(LogCategory::Drive) << "Block " << index << " of \"" << entry.name
                                               << "\" cannot be fetched for a write: " << fetched.reason;
                return static_cast<std::uint32_t>(at - start);
            }
            record.blockBuffer = std::move(fetched.buffer);
            record.length = length;
        }
        at = (static_cast<std::uint64_t>(index) + 1) * kBlockSize;
    }
    return count;
}

// Gives the block map the records of a file of `newSize` bytes (more than 0): records beyond
// it are dropped; new ones are full-length blocks never written, which read as zeros and need
// neither read-ahead nor hints; the last one holds the bytes up to the new end.
void resizeBlockMap(VFSEntry& entry, std::uint64_t newSize) {
    BlockMap& map = entry.blockMap;
    const std::uint64_t newCount = blockCountFor(newSize);
    const std::uint64_t count = map.size();
    for (std::uint64_t index = newCount; index < count; ++index) {
        const auto found = map.find(static_cast<std::uint32_t>(index));
        if (found == map.end()) continue;
        returnBlockBuffer(found->second);
        map.erase(found);
    }
    for (std::uint64_t index = count; index < newCount; ++index) {
        BlockRecord& record = map[static_cast<std::uint32_t>(index)];
        record.length = kBlockSize;
        record.prefetched = true;
        record.hinted = true;
    }
    const auto tail = static_cast<std::uint32_t>(newSize % kBlockSize);
    if (tail != 0) map[static_cast<std::uint32_t>(newCount - 1)].length = tail;
}

// The block that ends a file shrunk to `newSize` (more than 0), cut to its bytes up to the new
// end so that a later growth reads zeros there, stored: its keypair and length. Throws 29 when
// the block cannot be had or stored.
std::pair<HEHKeypair, std::uint32_t> storeCutLastBlock(const VFSEntry& entry, std::uint64_t newSize) {
    const auto last = static_cast<std::uint32_t>(blockCountFor(newSize) - 1);
    const auto found = entry.blockMap.find(last);
    HEHKeypair keypair = found == entry.blockMap.end() ? HEHKeypair{} : found->second.keypair;
    BlockTransfer transfer;
    std::uint32_t fetched = 0;
    FetchedBlock content = fetchBlockContent(transfer, keypair, fetched);
    if (!content.buffer) {
        logWarning(LogCategory::Drive) << "\"" << entry.name << "\" keeps its size: block " << last
                                       << " cannot be fetched: " << content.reason;
        throw fskit::ECBFSError(kErrorWriteFault);
    }
    BlockBufferPool::Buffer buffer = std::move(content.buffer);
    const auto tail = static_cast<std::uint32_t>(newSize % kBlockSize);
    const std::uint32_t length = tail == 0 ? static_cast<std::uint32_t>(kBlockSize) : tail;
    if (fetched > length) std::memset(buffer.get() + length, 0, fetched - length);
    const BlockResult stored = storeBlockContent(buffer.get(), length, keypair, kDataBlockPriority, transfer);
    BlockBufferPool::instance().release(std::move(buffer));
    if (!stored) {
        logWarning(LogCategory::Drive) << "\"" << entry.name << "\" keeps its size: block " << last
                                       << " cannot be stored: " << stored.reason;
        throw fskit::ECBFSError(kErrorWriteFault);
    }
    return {keypair, length};
}

using BlockReplacements = std::vector<std::pair<std::uint32_t, HEHKeypair>>;

// Stores the block list of `count` records: the records' keypairs, those of `replaced` in place
// of theirs, and empty blocks past the records. `listKeypair` takes the list's keypair once stored.
BlockResult storeBlockList(const VFSEntry& entry, std::uint64_t count, const BlockReplacements& replaced,
                           BlockTransfer& transfer, HEHKeypair& listKeypair) {
    std::string list(count * kKeypairRecordSize, '\0');
    for (std::uint64_t index = 0; index < count; ++index) {
        const auto found = entry.blockMap.find(static_cast<std::uint32_t>(index));
        if (found != entry.blockMap.end())
            std::memcpy(list.data() + index * kKeypairRecordSize, &found->second.keypair, kKeypairRecordSize);
    }
    for (const auto& [index, keypair] : replaced) {
        if (index < count)
            std::memcpy(list.data() + index * kKeypairRecordSize, &keypair, kKeypairRecordSize);
    }
    listKeypair = entry.keypair;
    return storeBlockContent(reinterpret_cast<const std::uint8_t*>(list.data()), list.size(), listKeypair,
                             count, transfer);
}

}  // namespace

void WinCBFS::SetAllocationSizeEvent(fskit::KitFileObject&, fskit::KitHandle userContext,
                                     std::uint64_t allocationSize) {
    // An allocation only ever grows the file (fallocate): a size it has reached already, by a
    // write that came between the kit's look at the size and this event, is kept. Decided under
    // the tree lock, which every write holds.
    const std::shared_ptr<VFSEntryContext> context = folder_->findOpenContext(userContext);
    if (!context) return;
    std::lock_guard lock(folder_->treeLock());
    if (!context->entry || allocationSize <= context->entry->size) return;
    SetLength(context.get(), allocationSize);
}

void WinCBFS::SetEndOfFileEvent(fskit::KitFileObject& file, fskit::KitHandle userContext,
                                std::uint64_t endOfFile) {
    const std::shared_ptr<VFSEntryContext> context = folder_->findOpenContext(userContext);
    std::lock_guard lock(folder_->treeLock());
    if (SetLength(context.get(), endOfFile)) journalFileChange(file, context->entry);
}

bool WinCBFS::SetLength(VFSEntryContext* context, std::uint64_t newSize) {
    if (context == nullptr) return false;
    std::lock_guard lock(folder_->treeLock());
    const VFSEntryPtr entry = context->entry;
    if (!entry || entry->type != kFileEntry) return false;
    if (newSize > kMaxFileSize) throw fskit::ECBFSError(kErrorFileTooLarge);
    if (commitBlocks(context, entry) == CommitOutcome::Failed) throw fskit::ECBFSError(kErrorWriteFault);
    if (newSize == entry->size) return false;

    if (newSize == 0) {
        // The empty file has the empty block list: nothing to fetch or store.
        for (auto& [index, record] : entry->blockMap) returnBlockBuffer(record);
        entry->blockMap.clear();
        entry->blockMapLoaded = true;
        entry->keypair = HEHKeypair{};
    } else {
        if (!entry->blockMapLoaded) {
            BlockTransfer transfer;
            if (!entry->loadBlockList(transfer)) {
                logWarning(LogCategory::Drive)
                    << "\"" << entry->name << "\" keeps its size: its block list cannot be loaded";
                throw fskit::ECBFSError(kErrorWriteFault);
            }
        }
        // The new list is stored with the size change, so that the two always agree.
        const std::uint64_t newCount = blockCountFor(newSize);
        const std::uint64_t last = newCount - 1;
        std::pair<HEHKeypair, std::uint32_t> cut;
        const bool shrinking = newSize < entry->size;
        if (shrinking) cut = storeCutLastBlock(*entry, newSize);
        BlockTransfer transfer;
        HEHKeypair list;
        const BlockResult listed = storeBlockList(
            *entry, newCount, shrinking ? BlockReplacements{{last, cut.first}} : BlockReplacements{},
            transfer, list);
        if (!listed) {
            logWarning(LogCategory::Drive)
                << "\"" << entry->name
                << "\" keeps its size: its block list cannot be stored: " << listed.reason;
            throw fskit::ECBFSError(kErrorWriteFault);
        }
        if (shrinking) {
            BlockRecord& record = entry->blockMap[static_cast<std::uint32_t>(last)];
            returnBlockBuffer(record);
            record.keypair = cut.first;
            record.length = cut.second;
            record.hinted = true;
            record.prefetched = false;
        }
        resizeBlockMap(*entry, newSize);
        entry->keypair = list;
    }
    entry->listedSize.reset();
    entry->size = newSize;
    entry->mtime = static_cast<std::int64_t>(std::time(nullptr));
    stampChangeTime(*entry);
    recordWrittenChange(entry, true);
    unloggedChanges_.insert(entry.get());
    return true;
}

void WinCBFS::WriteFileEvent(fskit::KitFileObject&, fskit::KitHandle userContext, std::int64_t position,
                             const void* buffer, std::uint32_t bytesToWrite, std::uint32_t& bytesWritten) {
    bytesWritten = 0;
    if (position < 0) throw fskit::ECBFSError(kErrorBadLength);
    std::lock_guard lock(folder_->treeLock());
    const std::shared_ptr<VFSEntryContext> context = folder_->findOpenContext(userContext);
    if (!context || !context->entry || context->entry->type != kFileEntry || bytesToWrite == 0) return;
    const VFSEntryPtr entry = context->entry;
    const auto start = static_cast<std::uint64_t>(position);
    if (start > kMaxFileSize || bytesToWrite > kMaxFileSize - start)
        throw fskit::ECBFSError(kErrorFileTooLarge);
    if (!entry->blockMapLoaded && !entry->loadBlockList(context->blockTransfer))
        throw fskit::ECBFSError(kErrorWriteFault);
    // The blocks the write lands in that hold content are fetched before anything changes: a
    // write whose first block cannot be had fails with the file as it was, and one whose later
    // block cannot be had writes only the blocks before it.
    const std::uint32_t writable = fetchBlocksForWrite(*context, *entry, start, bytesToWrite);
    if (writable == 0) throw fskit::ECBFSError(kErrorWriteFault);
    const std::uint64_t end = start + writable;
    // An extending write grows the records itself: the blocks are stored as the writer moves on
    // and the block list once, at the commit.
    if (end > entry->size) {
        if (!entry->listedSize) entry->listedSize = entry->size;
        resizeBlockMap(*entry, end);
        entry->size = end;
    }
    context->dirty = true;

    const auto* data = static_cast<const std::uint8_t*>(buffer);
    const std::int64_t current = context->currentBlock;
    const auto lastIndex = static_cast<std::int64_t>((end - 1) / kBlockSize);
    std::uint64_t at = start;
    std::uint32_t done = 0;
    while (done < writable) {
        const auto index = static_cast<std::uint32_t>(at / kBlockSize);
        const auto offset = static_cast<std::uint32_t>(at % kBlockSize);
        const auto chunk =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(writable - done, kBlockSize - offset));
        // A current block further on in this write keeps its buffer, which holds its content.
        if (!(at == start && current > index && current <= lastIndex))
            leaveCurrentBlock(*context, entry, index, sealer_);
        context->currentBlock = static_cast<std::int32_t>(index);
        BlockRecord& record = entry->blockMap[index];
        // A block the file did not have before this write is a block of zeros.
        if (!record.blockBuffer) record.blockBuffer = zeroBlockBuffer();
        std::memcpy(record.blockBuffer.get() + offset, data + done, chunk);
        record.dirty = true;
        record.length = std::max(record.length, offset + chunk);
        done += chunk;
        at += chunk;
    }
    entry->mtime = static_cast<std::int64_t>(std::time(nullptr));
    stampChangeTime(*entry);
    bytesWritten = done;
    recordWrittenChange(entry, false);
}

void WinCBFS::FlushFileEvent(fskit::KitFileObject* file) {
    flushFile(file, false);
}

void WinCBFS::SyncFileEvent(fskit::KitFileObject* file) {
    flushFile(file, true);
}

void WinCBFS::SyncDirectoryEvent(const std::wstring&) {
    // Creations, removals and renames were recorded as they were made: the records, and the
    // blocks the files they name were staged with, are synced.
    if (!syncStagedBlocks() || !folder_->syncJournal()) throw fskit::ECBFSError(kErrorWriteFault);
}

void WinCBFS::flushFile(fskit::KitFileObject* file, bool sync) {
    if (file == nullptr) return;
    {
        std::lock_guard lock(folder_->treeLock());
        const std::shared_ptr<VFSEntryContext> context = folder_->findOpenContext(file->userContext());
        if (!context || !context->entry || context->entry->type != kFileEntry) return;
        const VFSEntryPtr entry = context->entry;
        const CommitOutcome outcome = commitBlocks(context.get(), entry);
        returnCleanBuffers(*entry);
        if (outcome == CommitOutcome::Failed) throw fskit::ECBFSError(kErrorWriteFault);
        // Also a change an earlier size change or close stored, which the journal may not hold
        // yet, and a file created empty: it has nothing to commit, but its creation was recorded.
        bool unrecorded = outcome == CommitOutcome::Stored || unloggedChanges_.count(entry.get()) > 0;
        if (context->dirty && entry->blockMap.empty()) {
            context->dirty = false;
            unrecorded = true;
        }
        if (unrecorded && !journalFileChange(*file, entry)) throw fskit::ECBFSError(kErrorWriteFault);
    }
    if (sync && !(syncStagedBlocks() && folder_->syncJournal())) {
        logError(LogCategory::Drive) << "The changes of \"" << drivePath(file->fileName()) << "\" in folder "
                                     << folder_->folderUuid() << " cannot be synced";
        throw fskit::ECBFSError(kErrorWriteFault);
    }
}

bool WinCBFS::journalFileChange(const fskit::KitFileObject& file, const VFSEntryPtr& entry) {
    std::lock_guard lock(folder_->treeLock());
    // An unlinked or replaced file has nothing left to record.
    if (!treeHolds(entry) || file.detached()) {
        unloggedChanges_.erase(entry.get());
        return true;
    }
    const std::string path = drivePath(file.fileName());
    if (!folder_->journalEntry(path, *entry)) {
        unloggedChanges_.insert(entry.get());
        return false;
    }
    unloggedChanges_.erase(entry.get());
    ++recordedChanges_;
    return true;
}

bool WinCBFS::commitFile(VFSEntryContext* context, const VFSEntryPtr& entry) {
    const CommitOutcome outcome = commitBlocks(context, entry);
    if (outcome == CommitOutcome::Failed) {
        logError(LogCategory::Drive) << "\"" << entry->name
                                     << "\" could not be committed; its changes stay in memory";
    }
    if (outcome == CommitOutcome::Stored) {
        std::lock_guard lock(folder_->treeLock());
        unloggedChanges_.insert(entry.get());
    }
    return outcome == CommitOutcome::Stored;
}

WinCBFS::CommitOutcome WinCBFS::commitBlocks(VFSEntryContext* context, const VFSEntryPtr& entry) {
    if (!entry || entry->type != kFileEntry) return CommitOutcome::Unchanged;
    std::lock_guard lock(folder_->treeLock());
    // The blocks the sealer's workers are storing for this file come first.
    sealer_.settle(*entry);
    BlockMap& map = entry->blockMap;
    const bool anyDirty =
        std::any_of(map.begin(), map.end(), [](const auto& slot) { return slot.second.dirty; });
    // A clean open file commits only what another one left unstored.
    if ((context != nullptr && !context->dirty && !anyDirty && !entry->listedSize) || map.empty())
        return CommitOutcome::Unchanged;

    const std::size_t count = map.size();
    BlockReplacements stored;  // new keypairs of the dirty blocks
    BlockTransfer transfer;
    for (std::size_t slot = 0; slot < count; ++slot) {
        const auto found = map.find(static_cast<std::uint32_t>(slot));
        if (found == map.end() || !found->second.dirty || !found->second.blockBuffer) continue;
        BlockRecord& record = found->second;
        HEHKeypair keypair = record.keypair;
        const BlockResult result =
            storeBlockContent(record.blockBuffer.get(), record.length, keypair, kDataBlockPriority, transfer);
        if (!result) {
            logWarning(LogCategory::Drive) << "Block " << found->first << " of \"" << entry->name
                                           << "\" cannot be stored: " << result.reason;
            returnCleanBuffers(*entry);
            return CommitOutcome::Failed;
        }
        stored.emplace_back(found->first, keypair);
    }
    // A gap in the records lists the empty block.
    HEHKeypair listKeypair;
    const BlockResult listed = storeBlockList(*entry, count, stored, transfer, listKeypair);
    if (!listed) {
        logWarning(LogCategory::Drive)
            << "The block list of \"" << entry->name << "\" cannot be stored: " << listed.reason;
        returnCleanBuffers(*entry);
        return CommitOutcome::Failed;
    }

    // Everything is stored: the records and the entry name the new blocks.
    for (const auto& [index, keypair] : stored) {
        BlockRecord& record = map[index];
        record.keypair = keypair;
        record.hinted = true;
        // The staged copy leaves "cache" once uploaded: a later read has read-ahead fetch it.
        record.prefetched = false;
    }
    for (auto& [index, record] : map) record.dirty = false;
    returnCleanBuffers(*entry);
    const bool changed = !stored.empty() || !sameKeypair(listKeypair, entry->keypair) || entry->listedSize;
    entry->keypair = listKeypair;
    entry->listedSize.reset();
    if (context != nullptr) context->dirty = false;
    if (!changed) return CommitOutcome::Unchanged;
    recordWrittenChange(entry, true);
    return CommitOutcome::Stored;
}

bool WinCBFS::treeHolds(const VFSEntryPtr& entry) const {
    return folder_->uuidSync().indexes(entry);
}

void WinCBFS::recordWrittenChange(const VFSEntryPtr& entry, bool schedule) {
    // An unlinked or replaced file keeps its open handles, but recording it would file it again.
    if (!treeHolds(entry)) return;
    folder_->markEntryChanged(entry, "write");
    if (schedule) folder_->scheduleUuidSync();
}

bool WinCBFS::holdsUnstoredData() const {
    std::lock_guard lock(folder_->treeLock());
    for (const auto& [directory, names] : folder_->directories()) {
        for (const auto& [name, entry] : names) {
            if (!entry || entry->type != kFileEntry) continue;
            if (entry->listedSize) return true;
            for (const auto& [index, record] : entry->blockMap) {
                if (record.dirty) return true;
            }
        }
    }
    return false;
}

}  // namespace nimbora
