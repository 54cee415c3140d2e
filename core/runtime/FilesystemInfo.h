// The configuration store's record of one cloud folder, as `CoreMessage::FilesystemListChanged` carries it.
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

// A plain value type, copied freely; the configuration store keeps one per folder uuid. What the
// account configuration carries of it is said field by field.
struct FilesystemInfo {
    std::string description;  // display name of the folder
    // Mount point as the account configuration keeps it (path macros expanded).
    std::string mountPoint;
    std::string localPath;        // local folder the cloud folder mirrors or was made from; local only
    std::string manifestBlockId;  // keypair of the folder's manifest, 64 lowercase hex digits each
    std::string manifestKey;
    std::string ownerUUID;          // the owning account
    std::string uuid;               // the folder's uuid, equal to its key in the folder maps
    std::string mountedPath;        // where the folder is mounted on this computer now; local only
    std::uint64_t totalSize = 0;    // bytes of all files (the manifest's total)
    std::uint64_t totalFiles = 0;   // number of files; local only
    std::uint64_t nimboraTime = 0;  // ms since 1970 UTC of the record's last change, server-corrected
    FileSystemState state = FileSystemState_NotMounted;
    std::int32_t folderType = 0;  // FolderTypes: 0 Zededuvi (REGULAR), 4 Sync, 5 Backup, 6 share link
    bool active = false;          // the configuration did not mark the folder removed when it was read
    bool removed = false;         // removed from the account: kept, but hidden from the GUI
    std::string originUUID;
};

// A new record: every text empty, nimboraTime now (server-corrected), every other field 0 or
// false. Whoever creates a record fills it.
FilesystemInfo newFilesystemInfo();

}  // namespace nimbora
