/*
 * Converts folder records to and from the account's Config message. Writing skips folders still
 * being cloudified and encodes the mount points of regular folders with path macros; reading
 * decodes them again. The round trip is not exact: the several local states shrink to removed or
 * not removed, and the written wasMounted flag is not read back. The uuid check stands apart from
 * the conversions and is for callers that take in records from outside.
 */
#include "core/vfs/ConfigurationText.h"

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/vfs/PathMacros.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;

// Compares plain ASCII ranges, so the answer does not depend on the locale and bytes above 0x7f
// are refused.
bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool isBeingCloudified(const FilesystemInfo& record) {
    return record.state == FileSystemState_CloudifyingForShareLink ||
           record.state == FileSystemState_CloudifyingZededuvi;
}

void toCloudifiedFolder(const FilesystemInfo& record, nds::CloudifiedFolder& out) {
    out.set_uuid(record.uuid);
    out.set_owneruuid(record.ownerUUID);
    nds::Keypair& keypair = *out.mutable_keypair();
    keypair.set_blockid(record.manifestBlockId);
    keypair.set_key(record.manifestKey);
    keypair.set_region(0);
    // Only regular folders pass through the macros; fromCloudifiedFolder must test the same type,
    // or a mount point would come back still encoded.
    out.set_mountpoint(record.folderType == nds::REGULAR ? encodePathMacros(record.mountPoint)
                                                         : record.mountPoint);
    out.set_wasmounted(record.state != FileSystemState_Removed &&
                       (record.active || record.state == FileSystemState_Mounted));
    out.set_size(record.totalSize);
    out.set_description(record.description);
    out.set_nimboratime(record.nimboraTime);
    out.set_originuuid(record.originUUID);
    out.set_foldertype(static_cast<nds::FolderTypes>(record.folderType));
    // A folder whose removal is still under way is already written as removed, so a reader gets it
    // back as FileSystemState_Removed, not as Removing.
    const bool removed =
        record.removed || record.state == FileSystemState_Removing || record.state == FileSystemState_Removed;
    out.set_removed(removed);
    out.set_folderstate(removed ? nds::REMOVED : nds::DISCONNECTED);
}

FilesystemInfo fromCloudifiedFolder(const nds::CloudifiedFolder& message) {
    FilesystemInfo record;
    record.uuid = message.uuid();
    record.ownerUUID = message.owneruuid();
    record.description = message.description();
    record.originUUID = message.originuuid();
    record.nimboraTime = message.nimboratime();
    record.totalSize = message.size();
    record.manifestBlockId = message.keypair().blockid();
    record.manifestKey = message.keypair().key();
    // The type must be set before the mount point below, which is decoded according to it.
    record.folderType = message.has_foldertype() ? static_cast<std::int32_t>(message.foldertype()) : 0;
    record.mountPoint =
        record.folderType == nds::REGULAR ? decodePathMacros(message.mountpoint()) : message.mountpoint();
    record.removed = message.removed();
    record.active = !record.removed;
    record.state = record.removed ? FileSystemState_Removed : FileSystemState_NotMounted;
    return record;
}

std::string serializeConfiguration(const std::map<std::string, FilesystemInfo>& records) {
    nds::Config config;
    for (const auto& [uuid, record] : records) {
        // The message is added only after the test, so a skipped record leaves no empty folder in
        // the list.
        if (!isBeingCloudified(record)) toCloudifiedFolder(record, *config.add_cloudifiedfolders());
    }
    return model::serializeMessage(config);
}

bool isWellFormedUuid(std::string_view uuid) {
    // The fixed length comes first, so the loop only has to check what stands at each position.
    if (uuid.size() != 36) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Dashes are required at the four places and refused elsewhere; hex digits of either case
        // pass, and braces around the uuid fail the length check.
        if (dash ? uuid[i] != '-' : !isHexDigit(uuid[i])) return false;
    }
    return true;
}

}  // namespace nimbora
