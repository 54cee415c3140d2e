// The drive of one cloud folder: a file system on the kit whose handlers answer from the folder's
// tree. Created, mounted, waited on and destroyed by mountVirtualDrive (DriveMount.h) on the
// folder's mount thread; the kit raises the handlers on the drive's two worker threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/drive/BlockSealer.h"
#include "core/drive/MountFolder.h"
#include "core/vfs/VFSEntry.h"
#include "core/vfs/VFSEntryContext.h"
#include "platform/fskit/KitFileSystem.h"

namespace nimbora {

class VirtualFilesystem;

class WinCBFS : public fskit::KitFileSystem {
  public:
    // Sizes the volume reports: sectors of 512 bytes, and a fixed total of 0x7FFFFFFFFFFFFC00 bytes.
    static constexpr std::uint64_t kSectorSize = 512;
    static constexpr std::uint64_t kTotalSectors = 0x003FFFFFFFFFFFFE;
    // What the kit is given by mountDrive.
    static constexpr std::uint32_t kWorkerThreads = 2;
    static constexpr std::uint32_t kMountingPointFlags = 0x20000;
    static constexpr std::uint32_t kRequestTimeoutMs = 600000;

    // Prepares the mount folder for `mountPoint` (which may choose another path), gives its path
    // to the folder as the folder's mount point and to the folder's record as its mounted path,
    // and binds the handlers. Throws what preparing the mount folder throws. `folder` is held for
    // the drive's life.
    WinCBFS(std::string displayName, const std::string& mountPoint,
            std::shared_ptr<VirtualFilesystem> folder);
    // Deletes the kit's mounting point and storage first (the handlers' threads end), then
    // restores the mount folder.
    ~WinCBFS() override;

    // Creates the storage, adds the mounting point at the mount folder and mounts the media with
    // two worker threads; a Backup folder (`backupFolder`) is mounted read-only. Throws
    // fskit::ECBFSError at the first kit operation that fails.
    void mountDrive(bool backupFolder);

    // Returns once the kit reported the drive unmounted (a report that came before the call
    // counts), or, when the core shuts down first, after unmounting the media with force (whose
    // failure it throws).
    void waitForUnmount();

    // Removes the kit's mounting points and deletes its storage, plainly and then with force;
    // never fails.
    void deleteStorage() noexcept;

    // The prepared mount folder.
    std::filesystem::path mountPath() const { return mountFolder_.path(); }
    VirtualFilesystem& folder() const { return *folder_; }
    const std::string& displayName() const { return displayName_; }

    // Volume handlers.
    void MountEvent();
    void UnmountEvent();
    void GetVolumeSizeEvent(std::uint64_t& totalSectors, std::uint64_t& freeSectors);
    void GetVolumeLabelEvent(wchar_t* label);
    void SetVolumeLabelEvent(const std::wstring& label);
    void GetVolumeIdEvent(std::uint32_t& volumeId);

    // File handlers: WinCBFSOpenFiles.cpp (create, open, close), WinCBFSRead.cpp,
    // WinCBFSWrite.cpp (write, size changes, flush), WinCBFSFileInfo.cpp (information and
    // attributes), WinCBFSListing.cpp (listings, emptiness), WinCBFSRename.cpp (delete, rename).
    void CreateFileEvent(const std::wstring& fileName, std::uint32_t desiredAccess,
                         std::uint32_t fileAttributes, std::uint32_t shareMode,
                         fskit::KitHandle& userContext);
    void OpenFileEvent(const std::wstring& fileName, std::uint32_t desiredAccess, std::uint32_t shareMode,
                       fskit::KitHandle& userContext);
    void CloseFileEvent(fskit::KitFileObject& file, fskit::KitHandle userContext);
    void GetFileInfoEvent(const std::wstring& fileName, bool& fileExists, fskit::FileTime& creationTime,
                          fskit::FileTime& lastAccessTime, fskit::FileTime& lastWriteTime,
                          std::uint64_t& endOfFile, std::uint64_t& allocationSize, std::uint64_t& fileId,
                          std::uint32_t& fileAttributes, std::uint32_t& unixMode, std::uint32_t& linkCount,
                          fskit::FileTime& changeTime);
    void EnumerateDirectoryEvent(fskit::KitFileObject& directory, fskit::KitHandle& enumerationHandle,
                                 const std::wstring* mask, std::uint32_t index, bool restart, bool& fileFound,
                                 wchar_t* fileName, std::uint32_t& fileNameLength, std::uint32_t& unixMode,
                                 std::uint32_t& linkCount, fskit::FileTime& creationTime,
                                 fskit::FileTime& lastAccessTime, fskit::FileTime& lastWriteTime,
                                 std::uint64_t& endOfFile, std::uint64_t& allocationSize,
                                 std::uint64_t& fileId, std::uint32_t& fileAttributes);
    void CloseEnumerationEvent(fskit::KitFileObject& directory, fskit::KitHandle enumerationHandle);
    void SetAllocationSizeEvent(fskit::KitFileObject& file, fskit::KitHandle userContext,
                                std::uint64_t allocationSize);
    void SetEndOfFileEvent(fskit::KitFileObject& file, fskit::KitHandle userContext, std::uint64_t endOfFile);
    void SetFileAttributesEvent(fskit::KitFileObject& file, fskit::KitHandle userContext,
                                const fskit::FileTime* creationTime, const fskit::FileTime* lastAccessTime,
                                const fskit::FileTime* lastWriteTime, std::uint32_t fileAttributes);
    void CanFileBeDeletedEvent(fskit::KitFileObject& file, bool& canBeDeleted);
    void DeleteFileEvent(fskit::KitFileObject& file);
    void RenameOrMoveFileEvent(fskit::KitFileObject& file, const std::wstring& newFileName);
    void ReadFileEvent(fskit::KitFileObject& file, fskit::KitHandle userContext, std::int64_t position,
                       void* buffer, std::uint32_t bytesToRead, std::uint32_t& bytesRead);
    void WriteFileEvent(fskit::KitFileObject& file, fskit::KitHandle userContext, std::int64_t position,
                        const void* buffer, std::uint32_t bytesToWrite, std::uint32_t& bytesWritten);
    void IsDirectoryEmptyEvent(const std::wstring& directoryName, bool& isEmpty);
    // close(2) (flush): the file's changes are committed and recorded in the folder's change
    // journal, so that they outlive a kill of the program. fsync(2) of a file (SyncFileEvent)
    // also makes them outlive a power loss: the staged blocks and the journal synced; fsync(2) of
    // a directory (SyncDirectoryEvent) does so for every change recorded so far. Each throws
    // fskit::ECBFSError 29 when the change cannot be made to last that far.
    void FlushFileEvent(fskit::KitFileObject* file);
    void SyncFileEvent(fskit::KitFileObject* file);
    void SyncDirectoryEvent(const std::wstring& directoryName);

    // Writes the dirty blocks of `entry` and its block list (WinCBFSWrite.cpp); `context` is the
    // open file committing, or null. True when it wrote something.
    bool commitFile(VFSEntryContext* context, const VFSEntryPtr& entry);

    // Writing, resizing and committing (WinCBFSWrite.cpp).
    //
    // Sets the size of the open file `context` (commits it first). True when the size changed,
    // which is then recorded. Throws fskit::ECBFSError 223 (EFBIG) for a size beyond the largest
    // file the drive holds (256 GiB), before anything is allocated, 29 when the commit, the block
    // list or the new last block cannot be had or stored; nothing changed then.
    bool SetLength(VFSEntryContext* context, std::uint64_t newSize);
    // Whether a file of the tree holds written data that is not stored yet: a plain unmount is
    // refused while one does. Takes the tree lock.
    bool holdsUnstoredData() const;
    // Changes of files that flushes recorded so far.
    std::uint64_t recordedChanges() const { return recordedChanges_.load(); }
    // Blocks the sealer's workers stored for writers and the records took, since the mount.
    std::uint64_t sealedBlocks() const { return sealer_.appliedCount(); }

  private:
    // A directory listing under enumeration: the entries it had when the listing began and has not
    // returned yet. A deque, as entries leave from the front.
    using Listing = std::shared_ptr<std::deque<VFSEntryPtr>>;

    void bindEvents();

    // The enumerations table (WinCBFSListing.cpp), each under enumerationsLock_: addEnumeration
    // files a listing under a new handle and returns it; findEnumeration gives an empty pointer for
    // an unknown handle; removing an unknown handle does nothing.
    fskit::KitHandle addEnumeration(Listing listing);
    Listing findEnumeration(fskit::KitHandle handle);
    void removeEnumeration(fskit::KitHandle handle);

    std::string displayName_;
    std::atomic<std::int32_t> unmountSignals_{0};  // "OnUnmount" reports not yet taken by waitForUnmount
    std::mutex signalMutex_;                       // wakes waitForUnmount; guards nothing
    std::condition_variable signalled_;
    std::shared_ptr<VirtualFilesystem> folder_;
    MountFolder mountFolder_;
    // The folder's size in bytes as the volume-size query read it last, under the tree lock.
    std::atomic<std::uint64_t> usedBytes_{0};
    std::recursive_mutex enumerationsLock_;
    std::unordered_map<fskit::KitHandle, Listing> enumerations_;  // guarded by enumerationsLock_
    fskit::KitHandle lastEnumeration_ = 0;                        // guarded by enumerationsLock_

    // Writing (WinCBFSWrite.cpp).
    // What a commit did: nothing to store, stored a change, or failed with nothing changed.
    enum class CommitOutcome { Unchanged, Stored, Failed };
    CommitOutcome commitBlocks(VFSEntryContext* context, const VFSEntryPtr& entry);
    // An entry was created, removed or renamed at `path`: its folder's write and change times
    // become now (WinCBFSRename.cpp). Under the tree lock.
    void stampFolderOf(const std::string& path);
    // The entry is still filed in the folder's tree (neither unlinked nor replaced).
    bool treeHolds(const VFSEntryPtr& entry) const;
    // Records a change of `entry`, when the tree holds it, and with `schedule` queues the
    // folder's changes for sending.
    void recordWrittenChange(const VFSEntryPtr& entry, bool schedule);
    // Commits and records the open file's changes; with `sync` makes them outlive a power loss.
    void flushFile(fskit::KitFileObject* file, bool sync);
    // Records the change of the file `entry`, named `file` by the kit, in the change journal
    // when the tree still holds it there; otherwise, or when it cannot be recorded, the file is
    // kept in unloggedChanges_ for its next flush. True when it was recorded or had nothing to.
    bool journalFileChange(const fskit::KitFileObject& file, const VFSEntryPtr& entry);

    std::atomic<std::uint64_t> recordedChanges_{0};
    // Files whose size change, or commit at a close, the change journal may not hold yet; the
    // next flush of one records it. Tree lock. Only compared, never followed.
    std::unordered_set<const VFSEntry*> unloggedChanges_;
    // Stores the blocks writers leave behind; destroyed first, so its jobs end before the rest.
    BlockSealer sealer_;
};

}  // namespace nimbora
