// One open file of the virtual drive: the record the drive makes at create or open and drops at
// close. Its address is the handle the drive gives the kit (VirtualFilesystem's open-file table).
#pragma once

#include <cstdint>
#include <mutex>

#include "core/transfer/BlockTransfer.h"
#include "core/vfs/VFSEntry.h"

namespace nimbora {

struct VFSEntryContext {
    VFSEntryContext() = default;
    VFSEntryContext(const VFSEntryContext&) = delete;
    VFSEntryContext& operator=(const VFSEntryContext&) = delete;

    BlockTransfer blockTransfer;     // this open file's block reads and writes
    VFSEntryPtr entry;               // the open entry; set by the drive
    bool dirty = false;              // the block held in memory has unwritten changes; guarded by lock
    std::int32_t currentBlock = -1;  // index of the block held in memory, -1 for none; guarded by lock
    std::recursive_mutex lock;       // the context's own state
};

}  // namespace nimbora
