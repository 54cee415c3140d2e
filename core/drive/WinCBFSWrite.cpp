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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/blockstore/BlockCipher.h"
#include "core/drive/BlockBuffers.h"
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

// Windows ERROR_WRITE_FAULT (EIO): a block or block list that cannot be had or stored.
constexpr int kWriteFault = 29;

// A block the block stores refuse is uploaded at once, this many times at most, a second apart.
constexpr int kCommitUploadAttempts = 3;
constexpr int kResizeUploadAttempts = 1;
constexpr std::uint64_t kMaxBlockCount = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;

std::uint64_t blockCountFor(std::uint64_t size) {
    return (size + kBlockSize - 1) / kBlockSize;
}

bool sameKeypair(const HEHKeypair& a, const HEHKeypair& b) {
    return std::memcmp(&a, &b, sizeof(HEHKeypair)) == 0;
}

// The open file moves to block `index`: the dirty block it worked in last is stored and its
// buffer given back. A block that cannot be stored stays dirty with its buffer for the commit.
void leaveCurrentBlock(VFSEntryContext& context, VFSEntry& entry, std::uint32_t index) {
    if (context.currentBlock == -1 || static_cast<std::uint32_t>(context.currentBlock) == index) return;
    const auto found = entry.blockMap.find(static_cast<std::uint32_t>(context.currentBlock));
    if (found == entry.blockMap.end()) return;
    BlockRecord& record = found->second;
    if (!record.dirty || !record.blockBuffer) return;
    if (!storeDirtyBlock(record, context.blockTransfer, kCommitUploadAttempts)) {
        logWarning() << "Block " << found->first << " of \"" << entry.name
                     << "\" cannot be stored yet; it stays in memory for the next commit";
        return;
    }
    returnBlockBuffer(record);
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
    BlockBufferPool::Buffer buffer = fetchBlockContent(transfer, keypair, fetched);
    if (!buffer) {
        logWarning() << "\"" << entry.name << "\" keeps its size: block " << last << " cannot be fetched";
        throw fskit::ECBFSError(kWriteFault);
    }
    const auto tail = static_cast<std::uint32_t>(newSize % kBlockSize);
    const std::uint32_t length = tail == 0 ? static_cast<std::uint32_t>(kBlockSize) : tail;
    if (fetched > length) std::memset(buffer.get() + length, 0, fetched - length);
    const bool stored =
        storeBlockContent(buffer.get(), length, keypair, kDataBlockPriority, transfer, kResizeUploadAttempts);
    BlockBufferPool::instance().release(std::move(buffer));
    if (!stored) {
        logWarning() << "\"" << entry.name << "\" keeps its size: block " << last << " cannot be stored";
        throw fskit::ECBFSError(kWriteFault);
    }
    return {keypair, length};
}

using BlockReplacements = std::vector<std::pair<std::uint32_t, HEHKeypair>>;

// Stores the block list of `count` records: the records' keypairs, those of `replaced` in place
// of theirs, and empty blocks past the records. The list's keypair, or nothing.
std::optional<HEHKeypair> storeBlockList(const VFSEntry& entry, std::uint64_t count,
                                         const BlockReplacements& replaced, BlockTransfer& transfer,
                                         int uploads) {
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
    HEHKeypair listKeypair = entry.keypair;
    if (!storeBlockContent(reinterpret_cast<const std::uint8_t*>(list.data()), list.size(), listKeypair,
                           count, transfer, uploads)) {
        return std::nullopt;
    }
    return listKeypair;
}

}  // namespace

void WinCBFS::SetAllocationSizeEvent(fskit::KitFileObject& file, fskit::KitHandle userContext,
                                     std::uint64_t allocationSize) {
    // The kit raises it only to grow a file (fallocate): the allocation becomes the new end.
    SetEndOfFileEvent(file, userContext, allocationSize);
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
    if (blockCountFor(newSize) > kMaxBlockCount) throw fskit::ECBFSError(kErrorBadLength);
    if (commitBlocks(context, entry) == CommitOutcome::Failed) throw fskit::ECBFSError(kWriteFault);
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
                logWarning() << "\"" << entry->name << "\" keeps its size: its block list cannot be loaded";
                throw fskit::ECBFSError(kWriteFault);
            }
        }
        // The new list is stored with the size change, so that the two always agree.
        const std::uint64_t newCount = blockCountFor(newSize);
        const std::uint64_t last = newCount - 1;
        std::pair<HEHKeypair, std::uint32_t> cut;
        const bool shrinking = newSize < entry->size;
        if (shrinking) cut = storeCutLastBlock(*entry, newSize);
        BlockTransfer transfer;
        const std::optional<HEHKeypair> list = storeBlockList(
            *entry, newCount, shrinking ? BlockReplacements{{last, cut.first}} : BlockReplacements{},
            transfer, kResizeUploadAttempts);
        if (!list) {
            logWarning() << "\"" << entry->name << "\" keeps its size: its block list cannot be stored";
            throw fskit::ECBFSError(kWriteFault);
        }
        if (shrinking) {
            BlockRecord& record = entry->blockMap[static_cast<std::uint32_t>(last)];
            returnBlockBuffer(record);
            record.keypair = cut.first;
            record.length = cut.second;
            record.hinted = true;
        }
        resizeBlockMap(*entry, newSize);
        entry->keypair = *list;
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
    const std::uint64_t end = start + bytesToWrite;
    if (blockCountFor(end) > kMaxBlockCount) throw fskit::ECBFSError(kErrorBadLength);
    if (!entry->blockMapLoaded && !entry->loadBlockList(context->blockTransfer))
        throw fskit::ECBFSError(kWriteFault);
    // An extending write grows the records itself: the blocks are stored as the writer moves on
    // and the block list once, at the commit.
    if (end > entry->size) {
        if (!entry->listedSize) entry->listedSize = entry->size;
        resizeBlockMap(*entry, end);
        entry->size = end;
    }
    context->dirty = true;

    const auto* data = static_cast<const std::uint8_t*>(buffer);
    std::uint64_t at = start;
    std::uint32_t done = 0;
    while (done < bytesToWrite) {
        const auto index = static_cast<std::uint32_t>(at / kBlockSize);
        const auto offset = static_cast<std::uint32_t>(at % kBlockSize);
        const auto chunk =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(bytesToWrite - done, kBlockSize - offset));
        leaveCurrentBlock(*context, *entry, index);
        context->currentBlock = static_cast<std::int32_t>(index);
        BlockRecord& record = entry->blockMap[index];
        if (!record.blockBuffer)
            record.blockBuffer = fetchBlockContent(context->blockTransfer, record.keypair, record.length);
        if (!record.blockBuffer) {
            logWarning() << "Block " << index << " of \"" << entry->name
                         << "\" cannot be fetched for a write";
            if (done == 0) throw fskit::ECBFSError(kWriteFault);
            break;  // what entered the buffers is reported
        }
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
    if (!syncStagedBlocks() || !folder_->syncJournal()) throw fskit::ECBFSError(kWriteFault);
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
        if (outcome == CommitOutcome::Failed) throw fskit::ECBFSError(kWriteFault);
        // Also a change an earlier size change or close stored, which the journal may not hold
        // yet, and a file created empty: it has nothing to commit, but its creation was recorded.
        bool unrecorded = outcome == CommitOutcome::Stored || unloggedChanges_.count(entry.get()) > 0;
        if (context->dirty && entry->blockMap.empty()) {
            context->dirty = false;
            unrecorded = true;
        }
        if (unrecorded && !journalFileChange(*file, entry)) throw fskit::ECBFSError(kWriteFault);
    }
    if (sync && !(syncStagedBlocks() && folder_->syncJournal())) {
        logError() << "The changes of \"" << drivePath(file->fileName()) << "\" in folder "
                   << folder_->folderUuid() << " cannot be synced";
        throw fskit::ECBFSError(kWriteFault);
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
        logError() << "\"" << entry->name << "\" could not be committed; its changes stay in memory";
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
        if (!storeBlockContent(record.blockBuffer.get(), record.length, keypair, kDataBlockPriority, transfer,
                               kCommitUploadAttempts)) {
            logWarning() << "Block " << found->first << " of \"" << entry->name << "\" cannot be stored";
            returnCleanBuffers(*entry);
            return CommitOutcome::Failed;
        }
        stored.emplace_back(found->first, keypair);
    }
    // A gap in the records lists the empty block.
    const std::optional<HEHKeypair> listKeypair =
        storeBlockList(*entry, count, stored, transfer, kCommitUploadAttempts);
    if (!listKeypair) {
        logWarning() << "The block list of \"" << entry->name << "\" cannot be stored";
        returnCleanBuffers(*entry);
        return CommitOutcome::Failed;
    }

    // Everything is stored: the records and the entry name the new blocks.
    for (const auto& [index, keypair] : stored) {
        BlockRecord& record = map[index];
        record.keypair = keypair;
        record.hinted = true;
    }
    for (auto& [index, record] : map) record.dirty = false;
    returnCleanBuffers(*entry);
    const bool changed = !stored.empty() || !sameKeypair(*listKeypair, entry->keypair) || entry->listedSize;
    entry->keypair = *listKeypair;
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
