/*
 * Folds a received configuration into the local records, where the larger nimboraTime decides
 * between two versions of a folder. Each listed folder is converted, checked for a usable uuid,
 * mapped if it is the template, and then inserted, skipped or put in place of the local record.
 * What the caller must act on gathers in the result along the way. After the loop, the uuids seen
 * are compared with the local records to find folders the list lacks.
 */
#include "core/vfs/ConfigurationMerge.h"

#include <set>
#include <string>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"
#include "core/session/InitialManifests.h"
#include "core/vfs/ConfigurationText.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;

bool isRemoved(const FilesystemInfo& record) {
    return record.removed || record.state == FileSystemState_Removed;
}

// `received` replaces `existing`, keeping what this computer keeps for itself.
void keepLocalFields(const FilesystemInfo& existing, FilesystemInfo& received) {
    // The received record was built from a message that carries none of these three, so without
    // the copies a replacement would lose them.
    received.mountedPath = existing.mountedPath;
    received.localPath = existing.localPath;
    received.totalFiles = existing.totalFiles;
    // The local state survives only when neither side is removed: a mounted folder stays mounted
    // through an update, while a removal, or a return from removal, takes the received state.
    if (!isRemoved(received) && existing.state != FileSystemState_Removed) received.state = existing.state;
}

}  // namespace

std::string templateFolderUuid(std::string_view userUuid) {
    std::string templateHex(initial_manifests::kTemplateFolder.uuid);
    std::erase(templateHex, '-');
    // The hash input is the template uuid as raw bytes followed by the user uuid as text, exactly
    // as passed in; a different spelling of the user uuid gives a different folder.
    const std::string name = hexDecode(templateHex) + std::string(userUuid);
    std::string bytes = sha256Binary(name).substr(0, 16);
    // Sets the version and variant bits of a uuid: 0x3c in byte 6 becomes 0x8c, and 0xff in byte 8
    // becomes 0xbf.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x80);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    const std::string hex = hexEncodeString(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

ConfigMergeResult mergeConfiguration(std::map<std::string, FilesystemInfo>& records, std::string_view text,
                                     std::string_view userUuid) {
    ConfigMergeResult result;
    nds::Config config;
    if (!model::parseMessage(config, text)) return result;
    result.parsed = true;
    // Without this return, the scan after the loop would count the local records as missing from
    // an empty list.
    if (config.cloudifiedfolders_size() == 0) return result;

    bool localNewer = false;
    std::set<std::string> received;
    for (const nds::CloudifiedFolder& folder : config.cloudifiedfolders()) {
        FilesystemInfo record = fromCloudifiedFolder(folder);
        if (!isWellFormedUuid(record.uuid)) {
            ++result.refused;
            continue;
        }
        if (record.uuid == initial_manifests::kTemplateFolder.uuid) {
            record.uuid = templateFolderUuid(userUuid);
            record.manifestBlockId = initial_manifests::kTemplateFolder.blockId;
            record.manifestKey = initial_manifests::kTemplateFolder.key;
            result.templateConverted = true;
        }
        // Noted before the times are compared, so a folder skipped as older or equal still counts
        // as listed.
        received.insert(record.uuid);

        const auto existing = records.find(record.uuid);
        if (existing == records.end()) {
            records.emplace(record.uuid, std::move(record));
            ++result.changed;
            continue;
        }
        if (existing->second.nimboraTime > record.nimboraTime) {
            localNewer = true;
            continue;
        }
        if (existing->second.nimboraTime == record.nimboraTime) continue;
        // Both lists are filled before the assignment below, while the old mount point can still
        // be compared and the new record has not been moved from.
        if (existing->second.mountPoint != record.mountPoint) result.movedRecords.push_back(record);
        if (isRemoved(record)) result.removedUuids.push_back(record.uuid);
        keepLocalFields(existing->second, record);
        existing->second = std::move(record);
        ++result.changed;
    }

    if (result.changed == 0 && !localNewer) {
        for (const auto& [uuid, record] : records) {
            // Records being cloudified are excepted because serializeConfiguration leaves them
            // out, so their absence from a list says nothing.
            if (!isBeingCloudified(record) && !received.contains(uuid)) localNewer = true;
        }
    }
    if (localNewer) result.changed = 1;
    return result;
}

}  // namespace nimbora
