// Mounting and unmounting drives, their change notices, and the hooks through which the layers
// below reach them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime/MountRequest.h"

namespace nimbora {
class VirtualFilesystem;
}

namespace nimbora::drive {

// At most this many drives are mounted at once.
inline constexpr std::uint32_t kMaxDrives = 16;
inline constexpr const char* kTooManyDrivesMessage = "Number of available mount points exceeded";

// The body of a mount thread: a new, empty folder is handed to the configuration store under the
// record's uuid and mounted (VirtualFilesystem::mountCloudifiedFolder), which returns when the
// mount ends. A standard exception out of the mount is dropped.
void mountThreadMain(const MountParms& parms);

// Mounts the drive of `folder` at `mountPoint` (or where its mount folder settles) and returns
// once it is unmounted again: 0 then. -1 when kMaxDrives drives are mounted or a drive is filed
// under the settled path already, the kit's error code after a kit error, the system error value
// after a file-system error, -1 after any other standard exception. Each failure posts core
// `CoreMessage::MountFailed` ("uuid", "fsname" = `displayName`, "mountPoint", "message"). The folder's record
// is in state 1 while the drive is mounted.
int mountVirtualDrive(const std::string& displayName, const std::string& mountPoint,
                      const std::shared_ptr<VirtualFilesystem>& folder);

// Unmounts the drive filed under `mountPoint`: 0 when it is gone or none is filed there, else the
// kit's error code, the system error value or -1, and the drive stays filed and mounted. The kit
// is called without the drive map's lock.
int unmountVirtualDrive(const std::string& mountPoint, bool force);

// Tells the drive filed under `mountPoint` that the entry at `path` ("/"-separated, relative to
// the drive's root) changed: the kit's notice with `action` (fskit::kNotifyModified and the
// others). Returns at once: the notice is queued and reaches the kit later, on a thread of its
// own, one at a time and at most one per 50 ms, the pauses taken without the drive map's lock.
// Nothing for the root, an unknown mount point or a drive being unmounted when its turn comes.
void notifyDriveChange(const std::string& mountPoint, const std::string& path, std::uint32_t action);
void notifyDriveFileModified(const std::string& mountPoint, const std::string& path);
// Notices queued and not yet handed to the kit.
std::size_t pendingDriveNotices();

// Drives mounted now (counted from the limit check to the end of the mount).
std::uint32_t activeDriveCount();

// Installs the mount-thread body and the drive hooks of core/vfs (mount, unmount, notices, dead
// mounts); the core calls it at start, before it accepts mount requests.
void installDriveHooks();

}  // namespace nimbora::drive
