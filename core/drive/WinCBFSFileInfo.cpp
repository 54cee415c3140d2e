// File information and the change of an open file's attributes and times.
#include <mutex>
#include <string>

#include "core/drive/DriveNames.h"
#include "core/drive/EntryAttributes.h"
#include "core/drive/WinCBFS.h"
#include "core/vfs/EntryTimes.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/fskit/ECBFSError.h"

namespace nimbora {

// The permission bits and the link count are left to the kit, which derives them from the
// attributes: 0444 for a read-only file, 0644 for another, 0755 for a directory.
void WinCBFS::GetFileInfoEvent(const std::wstring& fileName, bool& fileExists, fskit::FileTime& creationTime,
                               fskit::FileTime& lastAccessTime, fskit::FileTime& lastWriteTime,
                               std::uint64_t& endOfFile, std::uint64_t& allocationSize, std::uint64_t& fileId,
                               std::uint32_t& fileAttributes, std::uint32_t&, std::uint32_t&,
                               fskit::FileTime& changeTime) {
    std::lock_guard lock(folder_->treeLock());
    fileExists = false;
    const VFSEntryPtr entry = folder_->getEntry(drivePath(fileName));
    if (!entry) return;
    fileExists = true;
    fileAttributes = entryAttributes(entry);
    creationTime = unixSecondsToFileTime(entry->birthtime);
    lastAccessTime = unixSecondsToFileTime(entry->atime);
    lastWriteTime = unixSecondsToFileTime(entry->mtime);
    changeTime = unixSecondsToFileTime(entry->ctime);
    endOfFile = entry->size;
    allocationSize = entry->size;
    fileId = entry->fileId();
}

void WinCBFS::SetFileAttributesEvent(fskit::KitFileObject&, fskit::KitHandle userContext,
                                     const fskit::FileTime* creationTime,
                                     const fskit::FileTime* lastAccessTime,
                                     const fskit::FileTime* lastWriteTime, std::uint32_t fileAttributes) {
    std::lock_guard lock(folder_->treeLock());
    const auto context = folder_->findOpenContext(userContext);
    if (!context || !context->entry) return;
    VFSEntry& entry = *context->entry;
    entry.winflags = fileAttributes;
    if (entry.type == kDirectoryEntry) entry.winflags |= fskit::kAttributeDirectory;
    if (entry.platform == kUnixAttributes) entry.platform = kBothAttributes;
    // Kept in the range the folder's manifest carries (a time before 1970 is 1970-01-01), so that
    // the other computers and the next start read the same time back.
    if (creationTime != nullptr) entry.birthtime = entrySeconds(fileTimeToUnixSeconds(*creationTime));
    if (lastAccessTime != nullptr) entry.atime = entrySeconds(fileTimeToUnixSeconds(*lastAccessTime));
    if (lastWriteTime != nullptr) entry.mtime = entrySeconds(fileTimeToUnixSeconds(*lastWriteTime));
    stampChangeTime(entry);
}

}  // namespace nimbora
