// Deleting, renaming and moving files and directories.
#include <ctime>
#include <mutex>
#include <string>

#include "core/drive/DriveNames.h"
#include "core/drive/EntryAttributes.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/FileHelpers.h"
#include "core/vfs/VirtualFilesystem.h"
#include "core/vfs/WorkScheduling.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {

void WinCBFS::CanFileBeDeletedEvent(fskit::KitFileObject&, bool& canBeDeleted) {
    canBeDeleted = true;
}

void WinCBFS::DeleteFileEvent(fskit::KitFileObject& file) {
    // A file without a name any more has nothing left to delete by name.
    if (file.detached()) return;
    std::lock_guard lock(folder_->treeLock());
    const std::string path = drivePath(file.fileName());
    const VFSEntryPtr entry = folder_->getEntry(path);
    const int result = folder_->deleteEntry(path, false, false);
    if (result == kDirectoryNotEmpty) throw fskit::ECBFSError(kErrorDirNotEmpty);
    if (result != 0) throw fskit::ECBFSError(fskit::kErrorFileNotFound);
    stampFolderOf(path);
    // Recorded at once; one that cannot be is reported by the next fsync of a directory.
    folder_->journalRemoval(path, entry->uuid);
    folder_->scheduleUuidSync();
    queueOSUpdate(joinPath(folder_->mountPoint(), path));
}

void WinCBFS::RenameOrMoveFileEvent(fskit::KitFileObject& file, const std::wstring& newFileName) {
    if (file.detached()) return;
    // A name that create and open refuse never enters the tree by a rename either: the file
    // could not be opened under it.
    checkDriveName(newFileName);
    std::lock_guard lock(folder_->treeLock());
    const std::string oldPath = drivePath(file.fileName());
    const std::string newPath = drivePath(newFileName);
    const VFSEntryPtr entry = folder_->getEntry(oldPath);
    // The tree replaces an entry at the new path and records its removal; a missing directory at
    // the new path, like a missing entry at the old one, is "not found".
    if (!entry || folder_->renameEntry(oldPath, newPath) != 0)
        throw fskit::ECBFSError(fskit::kErrorFileNotFound);
    stampChangeTime(*entry);
    stampFolderOf(oldPath);
    stampFolderOf(newPath);
    // Recorded at once; one that cannot be is reported by the next fsync of a directory.
    folder_->journalRename(oldPath, newPath, entry->uuid);
    folder_->scheduleUuidSync();
    const std::string mount = folder_->mountPoint();
    queueOSUpdate(joinPath(mount, oldPath));
    queueOSUpdate(joinPath(mount, newPath));
}

void WinCBFS::stampFolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return;  // the root's times are the kit's
    const VFSEntryPtr folder = folder_->getEntry(path.substr(0, slash));
    if (!folder || folder->type != kDirectoryEntry) return;
    folder->mtime = folder->ctime = static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace nimbora
