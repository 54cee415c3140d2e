#include "core/vfs/VFSEntry.h"

#include <zlib.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core/blockstore/HEHKeypair.h"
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
    if (!transfer.getBlock(keypair, list) || list.size() % kKeypairRecordSize != 0) return false;
    const std::size_t count = list.size() / kKeypairRecordSize;
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(&blockMap[static_cast<std::uint32_t>(i)].keypair, list.data() + i * kKeypairRecordSize,
                    kKeypairRecordSize);
    }
    blockMapLoaded = true;
    return true;
}

}  // namespace nimbora
