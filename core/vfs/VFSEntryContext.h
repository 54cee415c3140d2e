// One open file of the virtual drive: the record the drive makes at create or open and drops at
// close, filed in the folder's open-file table under the handle the drive gives the kit
// (VirtualFilesystem::addOpenContext). Every field is read and written under the folder's tree lock.
#pragma once

#include <cstdint>

#include "core/transfer/BlockTransfer.h"
#include "core/vfs/VFSEntry.h"

namespace nimbora {

struct VFSEntryContext {
    VFSEntryContext() = default;
    VFSEntryContext(const VFSEntryContext&) = delete;
    VFSEntryContext& operator=(const VFSEntryContext&) = delete;

    BlockTransfer blockTransfer;     // this open file's block reads and writes
    VFSEntryPtr entry;               // the open entry, whatever it is named now; set by the drive
    bool dirty = false;              // the file may hold changes not yet committed
    std::int32_t currentBlock = -1;  // index of the block this open file read or wrote last, -1 for none
    bool writeAccess = false;        // the open asked for a right to write or delete
};

}  // namespace nimbora
