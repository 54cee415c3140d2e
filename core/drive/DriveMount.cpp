/*
 * Runs a drive's life from mount to unmount and reports failures. mountThreadMain registers the
 * folder and starts its mount; mountVirtualDrive takes a slot, files and mounts the drive, then
 * blocks until it is unmounted. Meanwhile unmountVirtualDrive, called from another thread, can
 * find the same drive through DriveMap. A drive is filed before it is mounted, and its slot is
 * held until the mount function returns. installDriveHooks hands these functions to the code that
 * calls them.
 */
#include "core/drive/DriveMount.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/drive/DriveMap.h"
#include "core/drive/WinCBFS.h"
#include "core/model/DataStructures.pb.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/vfs/DriveHooks.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/fskit/ECBFSError.h"
#include "platform/fskit/MountCommands.h"
#include "platform/shell/IniFile.h"

namespace nimbora::drive {
namespace {

constexpr const char* kAlreadyMountedMessage = "Another drive is mounted at this mount point";

std::atomic<std::uint32_t> activeDrives{0};

// One slot of the drive limit, taken in a single compare-and-increment and given back on leaving.
class DriveSlot {
  public:
    DriveSlot() {
        std::uint32_t count = activeDrives.load();
        // A failed exchange reloads count, so the limit is tested again. With one slot left and
        // two threads trying, one takes it and the other then sees kMaxDrives and leaves without a
        // slot.
        do {
            if (count >= kMaxDrives) return;
        } while (!activeDrives.compare_exchange_weak(count, count + 1));
        taken_ = true;
    }
    ~DriveSlot() {
        // A refused slot never raised the count, so it must not lower it.
        if (taken_) activeDrives.fetch_sub(1);
    }
    DriveSlot(const DriveSlot&) = delete;
    DriveSlot& operator=(const DriveSlot&) = delete;
    bool taken() const { return taken_; }

  private:
    bool taken_ = false;
};

// The folder icon of the mount folder, written through the drive; a drive that refuses it (a
// read-only one) simply has none.
void writeFolderIcon(const std::string& mountFolder) {
    platform::writeIniValue(toWidePath(mountFolder) / "desktop.ini", ".ShellClassInfo", "IconResource",
                            "%ProgramFiles%\\Nimbora\\Faldrin.dll,1");
}

// Takes down the dead mount of this user's drive at `mountPoint`; the folder stays for the mount.
bool clearDeadDriveMount(const std::string& mountPoint, std::string& reason) {
    const std::filesystem::path path = toWidePath(mountPoint);
    if (!fskit::isStaleMount(path)) return true;
    std::string message;
    if (fskit::unmountFuse(path, true, message) != 0) {
        reason = "a dead mount of the drive is there and cannot be unmounted: " + message;
        return false;
    }
    logInfo(LogCategory::Drive) << "The dead mount at \"" << escapedForLog(mountPoint) << "\" was unmounted";
    return true;
}

}  // namespace

void mountThreadMain(const MountParms& parms) {
    const auto folder = std::make_shared<VirtualFilesystem>();
    // Registered before the mount, so that the store already knows the uuid when the mounting code
    // or a failure message refers to it.
    SafeSingleton<ConfigStore>::instance()->addVirtualFilesystem(parms.uuid, folder);
    try {
        folder->mountCloudifiedFolder(folder, parms);
    } catch (const std::exception& error) {
        // The folder stays unmounted, and the user is told why.
        dispatchCoreMessage(CoreMessage::MountFailed, {{"uuid", parms.uuid},
                                                       {"fsname", parms.description},
                                                       {"mountPoint", parms.mountPoint},
                                                       {"message", error.what()}});
    }
}

int mountVirtualDrive(const std::string& displayName, const std::string& mountPoint,
                      const std::shared_ptr<VirtualFilesystem>& folder) {
    const std::string uuid = folder->folderUuid();
    CoreMessageArguments message{{"uuid", uuid}, {"fsname", displayName}, {"mountPoint", mountPoint}};
    // Held until this function returns, so the drive counts against the limit during the whole
    // mount and through drive.reset() below.
    const DriveSlot slot;
    if (!slot.taken()) {
        message["message"] = kTooManyDrivesMessage;
        dispatchCoreMessage(CoreMessage::MountFailed, std::move(message));
        return -1;
    }
    const RunningWorkerScope counted("Drive: " + mountPoint);

    std::shared_ptr<WinCBFS> drive;
    std::string key;
    bool filed = false;
    int result = 0;
    try {
        drive = std::make_shared<WinCBFS>(displayName, mountPoint, folder);
        // The key is the path the drive object reports, not the argument; an unmount finds the
        // drive only when it passes these same bytes.
        key = toNarrowString(drive->mountPath());
        // Filed before mountDrive, so a second drive for this path is refused without being
        // mounted.
        filed = DriveMap::instance().file(key, drive);
        if (!filed) {
            // The folder must not reach the other drive through the path its drive took.
            folder->setMountPoint({});
            SafeSingleton<ConfigStore>::instance()->setFilesystemMountedPath(uuid, {});
            message["message"] = kAlreadyMountedMessage;
            result = -1;
        } else {
            bool backup = false;
            {
                // The folder type is read under the tree lock, which is released before mounting
                // so that the drive's own work is not held up by it.
                std::lock_guard lock(folder->treeLock());
                backup = folder->header().folderType == NimboraDataStructures::BACKUP;
            }
            drive->mountDrive(backup);
            logDebug(LogCategory::Drive)
                << "Folder " << uuid << " mounted at \"" << escapedForLog(key) << "\"";
            writeFolderIcon(key);
            setFilesystemStateAndNotify(uuid, FileSystemState_Mounted);
            // An unmount asked for while the drive was mounting finds it filed and mounted now.
            folder->endPresenting();
            // Blocks this thread for the drive's whole mounted life.
            drive->waitForUnmount();
            logDebug(LogCategory::Drive)
                << "Folder " << uuid << " unmounted from \"" << escapedForLog(key) << "\"";
            setFilesystemStateAndNotify(uuid, FileSystemState_NotMounted);
            DriveMap::instance().unfile(key, drive.get());
            // Tells the cleanup below that no entry is left to remove.
            filed = false;
        }
    } catch (const fskit::ECBFSError& error) {
        message["message"] = error.what();
        result = error.code();
    } catch (const std::filesystem::filesystem_error& error) {
        // The bare system text, without the operation and paths that what() can add.
        message["message"] = error.code().message();
        result = error.code().value();
    } catch (const std::exception& error) {
        message["message"] = error.what();
        result = -1;
    }
    if (result != 0) {
        dispatchCoreMessage(CoreMessage::MountFailed, std::move(message));
        // Still filed when a step after the filing threw; without this the dead entry would refuse
        // later mounts at this path.
        if (filed) DriveMap::instance().unfile(key, drive.get());
    }
    drive.reset();
    return result;
}

int unmountVirtualDrive(const std::string& mountPoint, bool force) {
    DriveMap& map = DriveMap::instance();
    const std::shared_ptr<WinCBFS> drive = map.beginUnmount(mountPoint);
    // Nothing filed there counts as success, so repeating a completed unmount returns 0.
    if (!drive) return 0;
    int result = 0;
    try {
        // Written data that could not be stored yet would be lost: only a forced unmount drops it.
        if (!force && drive->holdsUnstoredData()) {
            // Thrown inside the try so that the refusal takes the same way out as a failed
            // unmount: its code is returned and the mark is ended.
            throw fskit::ECBFSError(fskit::kErrorSharingViolation,
                                    L"The drive holds written data that could not be stored yet");
        }
        drive->unmountMedia(force);
    } catch (const fskit::ECBFSError& error) {
        result = error.code();
    } catch (const std::filesystem::filesystem_error& error) {
        result = error.code().value();
    } catch (const std::exception&) {
        result = -1;
    }
    // Reached after the caught failures too, because a mark left behind would hide the drive from
    // notices. On success the entry goes here or in the mount thread's unfile, whichever comes
    // first.
    map.endUnmount(mountPoint, drive.get(), result == 0);
    logDebug(LogCategory::Drive) << (force ? "Forced unmount" : "Unmount") << " of \""
                                 << escapedForLog(mountPoint) << "\": "
                                 << (result == 0 ? "done" : "refused, code " + std::to_string(result));
    return result;
}

std::uint32_t activeDriveCount() {
    return activeDrives.load();
}

void installDriveHooks() {
    setMountThreadMain(mountThreadMain);
    setMountVirtualDrive(mountVirtualDrive);
    setUnmountVirtualDrive(unmountVirtualDrive);
    setNotifyDriveFileModified(notifyDriveFileModified);
    setClearDeadMount(clearDeadDriveMount);
}

}  // namespace nimbora::drive
