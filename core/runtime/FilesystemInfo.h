// The configuration store's record of one cloud folder, as core message 15 carries it.
#pragma once

#include <cstdint>
#include <string>

namespace nimbora {

// FileSystemState: what a cloud folder is doing now.
enum FileSystemState : std::int32_t {
    FileSystemState_NotMounted = 0,
    FileSystemState_Mounted = 1,
    FileSystemState_CloudifyingForShareLink = 2,
    FileSystemState_CloudifyingZededuvi = 3,
    FileSystemState_Removing = 4,
    FileSystemState_Removed = 5,
    FileSystemState_CloudifyingSyncOrBackup = 6,
};

// A plain value type, copied freely. The server session's configuration store keeps one per
// folder uuid and adds the fields it needs beside these.
struct FilesystemInfo {
    std::string description;      // display name of the folder
    std::string mountPoint;       // mount point as the account configuration keeps it
    std::string manifestBlockId;  // keypair of the folder's manifest, 64 lowercase hex digits each
    std::string manifestKey;
    std::string uuid;  // the folder's uuid, equal to its key in the folder maps
    FileSystemState state = FileSystemState_NotMounted;
    std::int32_t folderType = 0;  // FolderTypes: 0 Zededuvi (REGULAR), 4 Sync, 5 Backup, 6 share link
    bool removed = false;         // removed from the account: kept, but hidden from the GUI
};

}  // namespace nimbora
