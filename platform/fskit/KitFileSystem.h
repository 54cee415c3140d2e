// The kit's file-system object: one storage, its properties, its mounting
// point, the mount and unmount of its media and the directory-change notice.
// A file system derives from it, binds its handlers to the event slots
// (KitEventSlots) and mounts:
//
//   setWorkerThreadCount(2); [setStorageCharacteristics(kReadOnlyDevice);]
//   createStorage(); addMountingPoint(folder, 0x20000); mountMedia(600000);
//   setFileSystemName(L"Nimbora");
//   ... unmountMedia(force) ...  (or an unmount from outside: "OnUnmount")
//   deleteMountingPoint(i) for each; deleteStorage(false / true).
//
// Every operation reports failure by throwing ECBFSError with a Windows code.
// Events are raised on the media's threads (FUSE: the session's worker
// threads; "OnUnmount", "OnCleanup" and the closes of files a forced unmount
// left open on its session thread) or, for the direct media, on the thread of
// the request. A handler may unmount, but must not delete the storage: that
// joins the threads the handler runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fskit/KitMedia.h"
#include "platform/fskit/KitTypes.h"

namespace nimbora::fskit {

class DirectMedia;

class KitFileSystem : public KitEventSlots {
  public:
    static constexpr std::uint32_t kDefaultWorkerThreads = 4;
    static constexpr const wchar_t* kDefaultFileSystemName = L"Nimbora";

    // The kit's defaults: no storage, media kind FUSE, kDefaultWorkerThreads
    // worker threads, no characteristics, file-system name "Nimbora".
    KitFileSystem();
    // Deletes the storage with force when it still exists. A derived class
    // whose handlers use its own members must delete the storage in its own
    // destructor, before those members go.
    virtual ~KitFileSystem();

    KitFileSystem(const KitFileSystem&) = delete;
    KitFileSystem& operator=(const KitFileSystem&) = delete;

    // Properties; each takes effect at the next mountMedia.
    void setWorkerThreadCount(std::uint32_t count);
    std::uint32_t workerThreadCount() const;
    // kReadOnlyDevice mounts the media read-only: every change fails with EROFS.
    void setStorageCharacteristics(std::uint32_t characteristics);
    std::uint32_t storageCharacteristics() const;
    // The name the mount reports as its source. Set after the mount, it is
    // recorded and reported by fileSystemName() but the mounted volume keeps its name.
    void setFileSystemName(const std::wstring& name);
    std::wstring fileSystemName() const;
    // Fuse (the default) or Direct: requests come from DirectMedia's calls, not the kernel.
    void setMediaKind(MediaKind kind);
    MediaKind mediaKind() const;

    void createStorage();
    bool storageExists() const;
    // Unmounts the media (forced: even while files are open) and deletes the
    // storage with its mounting points; joins the media's threads.
    void deleteStorage(bool force);

    // One mounting point per storage: an existing folder, mounted over by mountMedia.
    void addMountingPoint(const std::filesystem::path& folder, std::uint32_t flags);
    std::uint32_t mountingPointCount() const;
    std::filesystem::path mountingPoint(std::uint32_t index) const;
    std::uint32_t mountingPointFlags(std::uint32_t index) const;
    // Unmounts the media with force first when it is mounted there.
    void deleteMountingPoint(std::uint32_t index);

    // Mounts the media at the mounting point and returns once "OnMount" was
    // raised. Refused while any of the twenty named events has no handler
    // (the error names it). A request running longer than `requestTimeoutMs`
    // (0: no limit) is logged, not ended.
    void mountMedia(std::uint32_t requestTimeoutMs);
    // Plain: refused with ECBFSError 32 while files are open, the volume
    // staying mounted. Forced: the mount goes at once. Returns once "OnUnmount"
    // was raised; nothing happens when the media is not mounted.
    void unmountMedia(bool force);
    bool mediaMounted() const;

    // Tells the kernel that the entry at `path` (either separator) changed:
    // kNotifyAdded, kNotifyRemoved or kNotifyModified. With `wait` false the
    // notice is queued and the call returns at once; with `wait` true it
    // returns once the notice was delivered (so never call it so while
    // holding a lock that handlers take, nor from a handler: the kernel may
    // wait for a request that waits for the handler).
    void notifyDirectoryChange(const std::wstring& path, std::uint32_t action, bool wait);

    // The mounted direct media, or null (media kind FUSE, or not mounted).
    DirectMedia* directMedia();
    // Requests of the current mount that ran longer than its time-out.
    std::uint64_t slowRequestCount() const;

  private:
    struct MountingPoint {
        std::filesystem::path folder;
        std::uint32_t flags = 0;
    };

    std::shared_ptr<KitMedia> currentMedia() const;
    void unmountLocked(bool force);

    // Serialises the kit's operations (not the notices).
    mutable std::mutex operationsMutex_;
    std::uint32_t workerThreads_ = kDefaultWorkerThreads;   // guarded by operationsMutex_
    std::uint32_t characteristics_ = 0;                     // guarded by operationsMutex_
    std::wstring fileSystemName_ = kDefaultFileSystemName;  // guarded by operationsMutex_
    MediaKind mediaKind_ = MediaKind::Fuse;                 // guarded by operationsMutex_
    bool storage_ = false;                                  // guarded by operationsMutex_
    std::vector<MountingPoint> mountingPoints_;             // guarded by operationsMutex_

    mutable std::mutex mediaMutex_;
    std::shared_ptr<KitMedia> media_;  // guarded by mediaMutex_; replaced under both locks
};

}  // namespace nimbora::fskit
