// The change tracker of one folder: the folder's entries by uuid, the uuids changed or deleted on
// this computer since the last patch went out, and the folder's tombstones (when each uuid was
// deleted). Embedded in its VirtualFilesystem, which it reaches only through the tree's
// operations and lock.
//
// Lock order: the owner's tree lock, then this tracker's own lock; both recursive. Every
// operation takes both (recordDeletion, which runs inside manifest parsing, only its own). The
// queue pushes happen while both are held.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/vfs/VFSEntry.h"

namespace nimbora {

class VirtualFilesystem;

class UUIDSyncManager {
  public:
    using DeleteList = std::unordered_map<std::string, std::uint64_t>;  // uuid to deletion time (ms)

    // Empty, without an owner, its folder uuid a fresh random one until adoptChildren.
    UUIDSyncManager();
    ~UUIDSyncManager();

    UUIDSyncManager(const UUIDSyncManager&) = delete;
    UUIDSyncManager& operator=(const UUIDSyncManager&) = delete;

    // Made the tracker of `owner` (during the owner's construction, before it is shared).
    void setOwner(VirtualFilesystem* owner);

    // After a manifest is installed: records the folder uuid and the owner, and indexes every
    // entry of every directory afresh; an entry below a directory other than "/" whose parentUUID
    // is empty gets the uuid of that directory's entry. Pending changes and tombstones stay.
    void adoptChildren(const std::string& folderUuid, VirtualFilesystem& owner);

    // A local change: in a REGULAR folder the entry's nimboraTime becomes the current corrected
    // time (other folders keep their producer's time); the entry is indexed, it and every
    // ancestor directory get that time and are pending, and the folder uuid is queued for the
    // UUIDSyncThread workers. The reason is not used.
    void recordChange(const VFSEntryPtr& entry, const std::string& reason);

    // A local deletion: the uuid gets a tombstone at the current corrected time, becomes pending,
    // leaves the index, and the folder uuid is queued.
    void touchEntry(const VFSEntryPtr& entry);

    // A deletion read from a manifest: the tombstone of `uuid` becomes `time` (replacing any).
    void recordDeletion(const std::string& uuid, std::uint64_t time);

    DeleteList copyDeleteList() const;
    // What the next patch carries: the uuids changed or deleted here since the last one.
    std::unordered_set<std::string> copyPendingUuids() const;
    // The folder uuid queued for the workers.
    std::string folderUuid() const;

  private:
    // Under both locks: stamps the indexed entry `uuid` and its indexed ancestors with `time` and
    // makes them pending; stops at a uuid not indexed or met before.
    void touchAncestors(const std::string& uuid, std::uint64_t time);
    // Under both locks: queues the folder uuid for the UUIDSyncThread workers.
    void queueFolder();

    mutable std::recursive_mutex mutex_;
    std::atomic<VirtualFilesystem*> owner_{nullptr};              // not owned
    std::string folderUuid_;                                      // mutex_
    std::unordered_map<std::string, VFSEntryPtr> entriesByUuid_;  // mutex_
    std::unordered_set<std::string> pendingUuids_;                // mutex_
    DeleteList deletionTimes_;                                    // mutex_; only grows
};

}  // namespace nimbora
