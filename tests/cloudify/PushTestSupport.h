// What the push channel's tests and its benchmark share: a patch broadcast of one new file.
#pragma once

#include <cstdint>
#include <string>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/UuidGenerator.h"

namespace nimbora::test {

// An FS_PATCH_UPDATE broadcast for the folder `folderUuid` that adds a 10-byte file `name` at its
// top, stamped `nowMillis` (corrected milliseconds).
inline NimboraDataStructures::UserBroadcast onePatchBroadcast(const std::string& folderUuid,
                                                              const std::string& name,
                                                              std::uint64_t nowMillis) {
    namespace nds = NimboraDataStructures;
    nds::UUIDFilesystemUpdate update;
    nds::Manifest_ManifestEntry& entry = *update.add_manifestentries();
    entry.set_uuid(generateUuidString());
    entry.set_type(nds::Manifest::FILE);
    entry.set_name(name);
    entry.set_permissions(0644);
    entry.set_mtime(static_cast<std::uint32_t>(nowMillis / 1000));
    entry.set_size(10);
    entry.set_nlink(1);
    entry.set_nimboratime(nowMillis);
    update.set_nimboratime(nowMillis);
    nds::UserBroadcast broadcast;
    broadcast.set_type(nds::UserBroadcast::FS_PATCH_UPDATE);
    broadcast.set_fsid(folderUuid);
    broadcast.set_partialmanifest(model::serializeMessage(update));
    return broadcast;
}

}  // namespace nimbora::test
