/*
 * Sets up new entries, copies and compares them, derives the drive's file id from the uuid, and
 * fills a file's block map on demand. The map comes from a stored list that BlockTransfer reads by
 * the entry's own keypair, and blockMapLoaded keeps later calls from reading it again. Nothing
 * here takes a lock, so a caller holds the tree lock for an entry that is in a tree.
 */
#include "core/vfs/VFSEntry.h"

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core/blockstore/BlockCipher.h"
#include "core/blockstore/HEHKeypair.h"
#include "core/runtime/Log.h"
#include "core/runtime/UuidGenerator.h"
#include "core/transfer/BlockTransfer.h"

namespace nimbora {

VFSEntry::VFSEntry() : uuid(generateUuidString()) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    mtime = ctime = atime = birthtime = now;
}

VFSEntry::VFSEntry(std::string_view /*path*/) : VFSEntry() {}

VFSEntry::VFSEntry(Unfilled) {}

VFSEntryPtr VFSEntry::copy() const {
    // std::make_shared could not reach the private copy constructor, so the pointer wraps a direct
    // new.
    return VFSEntryPtr(new VFSEntry(*this));
}

bool VFSEntry::operator==(const VFSEntry& other) const {
    return flags == other.flags && uuid == other.uuid && name == other.name &&
           parentUUID == other.parentUUID && size == other.size && permissions == other.permissions &&
           mtime == other.mtime && ctime == other.ctime && birthtime == other.birthtime &&
           symlinktarget == other.symlinktarget && nimboraTime == other.nimboraTime &&
           keypair.blockId == other.keypair.blockId && keypair.key == other.keypair.key &&
           keypair.region == other.keypair.region && platform == other.platform && winflags == other.winflags;
}

std::uint64_t VFSEntry::fileId() const {
    const auto* bytes = reinterpret_cast<const Bytef*>(uuid.data());
    uLong crc = ::crc32_z(0L, bytes, uuid.size());
    crc = ::crc32_z(crc, bytes, uuid.size());
    return static_cast<std::uint32_t>(crc);
}

bool VFSEntry::loadBlockList(BlockTransfer& transfer) {
    if (size == 0 || blockMapLoaded) {
        blockMapLoaded = true;
        return true;
    }
    std::string list;
    if (!transfer.getBlock(keypair, list)) return false;
    if (list.size() % kKeypairRecordSize != 0) {
        logWarning(LogCategory::Drive) << "The block list of " << uuid << " is " << list.size()
                                       << " bytes long, not a whole number of records";
        return false;
    }
    // One record per 512 KiB of content, the last one partial: a list that disagrees with the size
    // would serve bytes of no block, or leave blocks of the list unreachable.
    const std::size_t count = list.size() / kKeypairRecordSize;
    // Rounds up: 524289 bytes give (524289 + 524287) / 524288 = 2 blocks, so their list must be
    // 130 bytes long.
    const std::uint64_t blocks = (size + kBlockSize - 1) / kBlockSize;
    if (count != blocks) {
        logWarning(LogCategory::Drive) << "The block list of " << uuid << " holds " << count
                                       << " records for " << size << " bytes (" << blocks << " blocks)";
        return false;
    }
    // Runs only after both checks, which is what keeps a refused list from half filling the map.
    // The memcpy needs HEHKeypair to have the record's exact byte layout.
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(&blockMap[static_cast<std::uint32_t>(i)].keypair, list.data() + i * kKeypairRecordSize,
                    kKeypairRecordSize);
    }
    blockMapLoaded = true;
    return true;
}

}  // namespace nimbora
