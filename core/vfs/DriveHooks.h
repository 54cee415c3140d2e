// What the tree asks of the virtual drive, which lies above it: the drive installs its hooks at
// start; until then the tree behaves as if no drive were mounted.
#pragma once

#include <memory>
#include <string>

namespace nimbora {

class VirtualFilesystem;

// Unmounts the drive filed under `mountPoint` (UTF-8) with the force flag: 0 on success and when
// no drive is filed there, otherwise the kit's error code.
using UnmountVirtualDrive = int (*)(const std::string& mountPoint, bool force);

// Installed by the drive before the core mounts anything; null restores the default.
void setUnmountVirtualDrive(UnmountVirtualDrive hook) noexcept;

// The installed hook's answer; 0 ("no drive filed there") while none is installed.
int unmountVirtualDrive(const std::string& mountPoint, bool force);

// Tells the drive mounted at `mountPoint` (UTF-8) that the entry at `path` (relative to it, "/"
// separated) changed, so that other programs see the new content.
using NotifyDriveFileModified = void (*)(const std::string& mountPoint, const std::string& path);

// Installed by the drive at start; null restores the default, which does nothing.
void setNotifyDriveFileModified(NotifyDriveFileModified hook) noexcept;

// The installed hook; nothing while none is installed.
void notifyDriveFileModified(const std::string& mountPoint, const std::string& path);

// Mounts the drive of `folder` named `displayName` at `mountPoint` (UTF-8) and returns once it is
// unmounted: 0 then, -1 when every drive slot is taken, otherwise the failure's code.
using MountVirtualDrive = int (*)(const std::string& displayName, const std::string& mountPoint,
                                  const std::shared_ptr<VirtualFilesystem>& folder);

// Installed by the drive at start; null restores the default.
void setMountVirtualDrive(MountVirtualDrive hook) noexcept;

// The installed hook's answer; -1 (no drive can be mounted) while none is installed.
int mountVirtualDrive(const std::string& displayName, const std::string& mountPoint,
                      const std::shared_ptr<VirtualFilesystem>& folder);

// Takes down a dead mount of this user's drive at `mountPoint` (UTF-8), left by a process that was
// killed while it was mounted, so that the path can be used again: true when none is there (any
// more), false with the reason in `reason` when one stays.
using ClearDeadMount = bool (*)(const std::string& mountPoint, std::string& reason);

// Installed by the drive at start; null restores the default.
void setClearDeadMount(ClearDeadMount hook) noexcept;

// The installed hook's answer; true (no drive, so no mount of it) while none is installed.
bool clearDeadMount(const std::string& mountPoint, std::string& reason);

}  // namespace nimbora
