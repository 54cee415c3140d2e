/*
 * Holds four function pointers through which the tree calls the virtual drive without depending on
 * it. Each setter stores its pointer atomically, and each caller loads it and falls back to a
 * fixed answer when it is null.
 */
#include "core/vfs/DriveHooks.h"

#include <atomic>

namespace nimbora {
namespace {
// Written at start, read by any thread that unmounts.
std::atomic<UnmountVirtualDrive> unmountHook{nullptr};
std::atomic<NotifyDriveFileModified> modifiedHook{nullptr};
std::atomic<MountVirtualDrive> mountHook{nullptr};
std::atomic<ClearDeadMount> deadMountHook{nullptr};
}  // namespace

void setUnmountVirtualDrive(UnmountVirtualDrive hook) noexcept {
    unmountHook.store(hook);
}

int unmountVirtualDrive(const std::string& mountPoint, bool force) {
    // Loaded once into a local, so the test and the call use the same pointer even if another
    // thread resets the hook in between.
    const UnmountVirtualDrive hook = unmountHook.load();
    return hook ? hook(mountPoint, force) : 0;
}

void setNotifyDriveFileModified(NotifyDriveFileModified hook) noexcept {
    modifiedHook.store(hook);
}

void notifyDriveFileModified(const std::string& mountPoint, const std::string& path) {
    if (const NotifyDriveFileModified hook = modifiedHook.load()) hook(mountPoint, path);
}

void setMountVirtualDrive(MountVirtualDrive hook) noexcept {
    mountHook.store(hook);
}

int mountVirtualDrive(const std::string& displayName, const std::string& mountPoint,
                      const std::shared_ptr<VirtualFilesystem>& folder) {
    const MountVirtualDrive hook = mountHook.load();
    // Unlike unmounting, a missing hook is a failure here: 0 would tell the caller that a drive
    // had been mounted and unmounted again.
    return hook ? hook(displayName, mountPoint, folder) : -1;
}

void setClearDeadMount(ClearDeadMount hook) noexcept {
    deadMountHook.store(hook);
}

bool clearDeadMount(const std::string& mountPoint, std::string& reason) {
    const ClearDeadMount hook = deadMountHook.load();
    // The default leaves `reason` untouched.
    return hook ? hook(mountPoint, reason) : true;
}

}  // namespace nimbora
