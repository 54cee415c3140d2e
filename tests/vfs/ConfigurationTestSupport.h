// Folder records and configurations for the tests of the account configuration.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/vfs/ConfigurationText.h"

namespace nimbora::test {

inline constexpr const char* kFolderUuid1 = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kFolderUuid2 = "22222222-2222-4222-8222-222222222222";

// A sync folder's record (type 4: its mount point is written as it is).
inline FilesystemInfo syncFolderRecord(std::string uuid, std::uint64_t time,
                                       std::string mountPoint = "/srv/a",
                                       FileSystemState state = FileSystemState_NotMounted) {
    FilesystemInfo record;
    record.uuid = std::move(uuid);
    record.nimboraTime = time;
    record.mountPoint = std::move(mountPoint);
    record.state = state;
    record.folderType = 4;
    record.description = "folder";
    record.manifestBlockId = "block";
    record.manifestKey = "key";
    record.active = true;
    return record;
}

// The configuration text listing `folders` in the given order.
inline std::string configurationOf(const std::vector<FilesystemInfo>& folders) {
    NimboraDataStructures::Config config;
    for (const FilesystemInfo& record : folders) toCloudifiedFolder(record, *config.add_cloudifiedfolders());
    return model::serializeMessage(config);
}

}  // namespace nimbora::test
