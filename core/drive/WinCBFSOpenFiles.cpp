// Opening and closing files: create, open and close.
#include <memory>
#include <mutex>
#include <string>

#include "core/drive/BlockBuffers.h"
#include "core/drive/DriveNames.h"
#include "core/drive/EntryAttributes.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/PathText.h"
#include "core/vfs/VirtualFilesystem.h"
#include "core/vfs/WorkScheduling.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {
namespace {

// Access rights that let an open file change or delete its file: generic write, write owner,
// write DAC and delete, or the write-data and write-extended-attributes rights.
constexpr std::uint32_t kOpenWriteRights = 0x400D0000;
constexpr std::uint32_t kOpenWriteDataRights = 0x12;

std::shared_ptr<VFSEntryContext> newOpenContext(std::uint32_t desiredAccess) {
    auto context = std::make_shared<VFSEntryContext>();
    context->writeAccess =
        (desiredAccess & kOpenWriteRights) != 0 || (desiredAccess & kOpenWriteDataRights) != 0;
    return context;
}

}  // namespace

void WinCBFS::CreateFileEvent(const std::wstring& fileName, std::uint32_t desiredAccess,
                              std::uint32_t fileAttributes, std::uint32_t, fskit::KitHandle& userContext) {
    std::lock_guard lock(folder_->treeLock());
    const std::shared_ptr<VFSEntryContext> context = newOpenContext(desiredAccess);
    checkDriveName(fileName);
    const std::string path = drivePath(fileName);

    const VFSEntryPtr existing = folder_->getEntry(path);
    VFSEntryPtr entry;
    if (fileAttributes & fskit::kAttributeDirectory) {
        // A directory made over a file would turn the file into a directory and lose its content.
        if (existing && existing->type != kDirectoryEntry) throw fskit::ECBFSError(kErrorFileExists);
        folder_->getDirectoryEntries(path);
        entry = folder_->createEntry(path, 0, nullptr);
        entry->blockMapLoaded = false;
        entry->type = kDirectoryEntry;
        entry->nlink = 2;
        entry->winflags = fileAttributes;
        entry->platform = kWindowsAttributes;
    } else {
        if (existing) throw fskit::ECBFSError(kErrorFileExists);
        entry = folder_->createEntry(path, kDefaultPermissions, nullptr);
        entry->blockMapLoaded = true;
        entry->blockMap.clear();
        entry->platform = kWindowsAttributes;
        entry->winflags = fileAttributes;
        context->dirty = true;
    }
    if (existing) {
        stampChangeTime(*entry);
    } else {
        entry->birthtime = entry->ctime = entry->mtime;
        stampFolderOf(path);
    }
    if (entry->type == kDirectoryEntry) {
        folder_->markEntryChanged(entry, "Created directory");
        folder_->scheduleUuidSync();
        // A directory has no flush: it is recorded now. One that cannot be is in memory only, and
        // the next fsync of a directory reports that.
        folder_->journalEntry(path, *entry);
    }

    context->entry = entry;
    userContext = folder_->addOpenContext(context);
    queueOSUpdate(joinPath(toWidePath(folder_->mountPoint()), toWidePath(path)));
    folder_->markEntryChanged(entry, "Created file");
}

void WinCBFS::OpenFileEvent(const std::wstring& fileName, std::uint32_t desiredAccess, std::uint32_t,
                            fskit::KitHandle& userContext) {
    std::lock_guard lock(folder_->treeLock());
    const std::shared_ptr<VFSEntryContext> context = newOpenContext(desiredAccess);
    checkDriveName(fileName);
    const VFSEntryPtr entry = folder_->getEntry(drivePath(fileName));
    if (!entry) throw fskit::ECBFSError(fskit::kErrorFileNotFound);
    // The entry exists: a list that cannot be had is a read fault, never "not found", which would
    // invite programs to create the file anew.
    if (entry->type != kDirectoryEntry && !entry->blockMapLoaded &&
        !entry->loadBlockList(context->blockTransfer))
        throw fskit::ECBFSError(kErrorReadFault);
    context->entry = entry;
    userContext = folder_->addOpenContext(context);
}

void WinCBFS::CloseFileEvent(fskit::KitFileObject& file, fskit::KitHandle userContext) {
    std::lock_guard lock(folder_->treeLock());
    const std::shared_ptr<VFSEntryContext> context = folder_->findOpenContext(userContext);
    if (context && context->entry && context->entry->type == kFileEntry) {
        const bool committed = commitFile(context.get(), context->entry);
        if (committed) journalFileChange(file, context->entry);
        if (committed || context->dirty || context->writeAccess) returnCleanBuffers(*context->entry);
    }
    folder_->removeOpenContext(userContext);
}

}  // namespace nimbora
