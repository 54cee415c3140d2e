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
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
    // UUIDSyncThread workers (unless it is waiting there already). The reason is not used.
    void recordChange(const VFSEntryPtr& entry, const std::string& reason);

    // A local deletion: the uuid gets a tombstone at the current corrected time, becomes pending,
    // leaves the index, and the folder uuid is queued.
    void touchEntry(const VFSEntryPtr& entry);

    // A deletion read from a manifest: the tombstone of `uuid` becomes `time` (replacing any).
    void recordDeletion(const std::string& uuid, std::uint64_t time);

    // Takes over the changes of `other`, the tracker of a temporary tree read from a manifest
    // (private to the caller), under this owner's tree lock and this tracker's lock: first its
    // tombstones (a later recorded time is kept; a local entry older than the tombstone leaves
    // the tree), then each of its entries unless a tombstone of its uuid is later than it, or the
    // local entry of its uuid is as new or newer (a tie keeps the local entry) or equal. The
    // taken entries are then placed together, so that their order never matters:
    //  - one whose parent is neither indexed nor taken (unknown here, or refused) is left out,
    //    and so is everything below it; the local entry of its uuid, if any, stays;
    //  - two entries for one name in one directory (made on two computers) are both kept: the
    //    later (nimboraTime, then uuid) keeps the name, the other takes the conflict name
    //    "<name> (conflict YYYY-MM-DD HHMM)<extension>" (its time, UTC) beside it and becomes a
    //    change of this computer, so it reaches the cloud like any other;
    //  - a taken entry that moved or was renamed leaves its old place, found through the tree as
    //    it was before the call, and a directory's subtree keys move from there to its new place;
    //  - the taken entries are filed with VirtualFilesystem::insertRemoteEntry.
    // Nothing else taken becomes pending. Returns the number of entries taken.
    int mergeEntries(UUIDSyncManager& other);

    // What a merge takes in, gathered before this tracker's locks are taken: the received
    // entries, one per uuid (the root entry, which has no name, left out), and their tombstones.
    struct MergeOffer {
        std::vector<VFSEntryPtr> entries;
        DeleteList deletions;
    };
    // The offer of this tracker's tree as a received one: its indexed entries and tombstones,
    // under its own lock alone.
    MergeOffer offerAll() const;
    // mergeEntries of an offer gathered beforehand: both locks are held only to decide and apply.
    int mergeOffer(const MergeOffer& offer);

    // The patch for the account's other computers: a serialised UUIDFilesystemUpdate with the
    // current corrected time and, for each pending uuid, its indexed entry or else its tombstone
    // (a uuid with neither is left out). Never empty; the pending uuids stay until clearPending.
    std::string buildUpdate() const;
    // Forgets the pending uuids, once a patch built from them went out.
    void clearPending();

    // Takes a patch another computer sent (a serialised UUIDFilesystemUpdate): its tombstones
    // first, as a merge takes them, then each of its entries as a merge offers it. An entry whose
    // type is no file, folder or link, or whose name is no valid entry name, is left out (the
    // refused names with one log line per patch). Bytes that do not parse change nothing (one log
    // line). Nothing taken becomes pending.
    void applyUpdate(std::string_view bytes);

    // Whether `entry` itself is the entry indexed under its uuid: false once it left the tree, or
    // another entry of its uuid took its place.
    bool indexes(const VFSEntryPtr& entry) const;
    // The entry indexed under `uuid`, or an empty pointer.
    VFSEntryPtr indexedEntry(const std::string& uuid) const;

    // The tracker's own lock, for a caller that must keep the tracker still across several calls
    // (the patch broadcaster holds it, after the owner's tree lock, from a patch's build to its
    // clearPending). Recursive.
    std::recursive_mutex& lock() const { return mutex_; }

    DeleteList copyDeleteList() const;
    // What the next patch carries: the uuids changed or deleted here since the last one.
    std::unordered_set<std::string> copyPendingUuids() const;
    // The folder uuid queued for the workers.
    std::string folderUuid() const;

  private:
    // Under both locks: stamps the indexed entry `uuid` and its indexed ancestors with `time` and
    // makes them pending; stops at a uuid not indexed or met before.
    void touchAncestors(const std::string& uuid, std::uint64_t time);
    // Under both locks: queues the folder uuid for the UUIDSyncThread workers, unless it is
    // queued already (the group's queue holds each folder once), so this never waits.
    void queueFolder();
    // Under this tracker's lock: indexes `entry` under its uuid, replacing the entry indexed
    // under it (whose key, a view of that entry's uuid, becomes a view of this one's).
    void index(const VFSEntryPtr& entry);

    // The steps of a merge; each takes both locks (they are recursive).
    // Every tombstone of an offer, then flushRemovals.
    void mergeDeletions(const DeleteList& deletions);
    // A tombstone from elsewhere: kept unless a later one is recorded; the indexed entry is queued
    // for removal when it is older.
    void noteRemoteDeletion(const std::string& uuid, std::uint64_t time);
    // Offers a received entry; true when it is taken (indexed and queued for insertion).
    bool addEntry(const VFSEntryPtr& entry);
    // addEntry's decision and its recording, under both locks held by the caller.
    bool takeEntry(const VFSEntryPtr& entry);
    // Takes the queued removals out of the tree, newest first, each from the place the index
    // gave it before any of them left (dropped during a core stop; the uuids still leave the
    // index).
    void flushRemovals();
    // Places the entries taken in this call (see mergeEntries): leaves out the unplaced ones,
    // settles name clashes, moves the moved ones out of their old places and their subtree keys
    // (also during a core stop), then files the inserts, newest first (dropped during a core stop).
    void flushQueued();
    // Leaves out, until none is left, each taken entry whose parent cannot be placed; the uuid
    // gets back the entry it had before the call, if any. Returns how many were left out.
    int leaveOutUnplaced();
    // Under both locks, with an owner: two or more entries for one name in one directory, at
    // least one of them taken; the losers get conflict names (a local one is renamed in the tree
    // at once). The losers are added to `renamed`.
    void settleNameClashes(VirtualFilesystem& owner, std::vector<VFSEntryPtr>& renamed);
    // Moves the taken entries that moved: out of their old places, then their subtree keys.
    void moveTakenEntries(VirtualFilesystem& owner);

    // The entry of `uuid` in the index; with `before`, the one indexed before this call took the
    // uuid (null for a uuid new in this call). Null when there is none.
    const VFSEntry* lookUp(const std::string& uuid, bool before) const;
    // The entry's path from its ancestors' names (through lookUp); empty for an empty uuid or a
    // loop; nothing when the uuid or an ancestor cannot be found.
    std::optional<std::filesystem::path> pathOfUuid(const std::string& uuid, bool before = false) const;
    // "/" and the path of the entry's parent ("/" for an unknown parent); that and the name.
    std::filesystem::path directoryPathOf(const VFSEntry& entry, bool before = false) const;
    std::filesystem::path fullPathOf(const VFSEntry& entry, bool before = false) const;
    // Whether the entry's parent is placed: its parent uuid is empty or its own, or the parent
    // can be found in the index along with its ancestors (a loop counts as placed, in "/").
    bool parentPlaced(const VFSEntry& entry) const;

    mutable std::recursive_mutex mutex_;
    std::atomic<VirtualFilesystem*> owner_{nullptr};  // not owned
    std::string folderUuid_;                          // mutex_
    // Keyed by views of the indexed entries' own uuids, which never change once an entry is
    // filed: the key lives exactly as long as the entry the node holds.
    std::unordered_map<std::string_view, VFSEntryPtr> entriesByUuid_;  // mutex_
    std::unordered_set<std::string> pendingUuids_;                     // mutex_
    DeleteList deletionTimes_;                                         // mutex_; only grows
    // Filled and emptied within one merge call; empty between calls.
    std::deque<VFSEntryPtr> insertQueue_;   // mutex_
    std::deque<std::string> removalQueue_;  // mutex_
    // The uuids taken in the call, each with the entry indexed before the call took it (null
    // for a uuid new here): the tree as it was before the call, where the taken entries differ.
    std::unordered_map<std::string, VFSEntryPtr> takenOver_;  // mutex_
};

}  // namespace nimbora
