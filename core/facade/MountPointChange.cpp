// The move of a folder's mount point on this computer.
#include <chrono>
#include <memory>
#include <string>

#include "core/facade/CoreCommands.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/OpenFilesystem.h"
#include "core/vfs/MountPointRecord.h"

namespace nimbora {
namespace {

// How long a move waits for the old mount's thread to end after its unmount.
constexpr std::chrono::seconds kMountPointMoveThreadWait{5};

}  // namespace

void changeMountPoint(const std::string& uuid, const std::string& path) {
    const MountedFilesystemMap folders = buildMountedFilesystemMap();
    const auto found = folders.find(uuid);
    const bool mounted = found != folders.end() && found->second.state == FileSystemState_Mounted;
    bool remount = mounted;
    if (mounted) {
        const std::shared_ptr<OpenFilesystem> tree =
            SafeSingleton<ConfigStore>::instance()->getVirtualFilesystem(uuid);
        if (!tree || !tree->unmount(false)) {
            logWarning(LogCategory::Drive)
                << "Folder " << uuid << ": it refused to unmount; it stays mounted where it is";
            remount = false;
        } else if (!waitForMountThreadEnd(uuid, kMountPointMoveThreadWait)) {
            // A mount of the folder still runs: a new one would not start.
            logWarning(LogCategory::Drive)
                << "Folder " << uuid << ": its old mount has not ended; it is not mounted again";
            remount = false;
        }
    }
    // writeMountPointRecord logs a failure itself.
    writeMountPointRecord(uuid, path);
    if (remount) coreMount(uuid);
}

}  // namespace nimbora
