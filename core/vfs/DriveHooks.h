// What the tree asks of the virtual drive, which lies above it: the drive installs its hooks at
// start; until then the tree behaves as if no drive were mounted.
#pragma once

#include <string>

namespace nimbora {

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

}  // namespace nimbora
