// The mirror of a sync folder (or of a backup folder made here): keeps the folder's tree and its
// local folder alike. Its thread follows the local folder's directory watcher and carries each
// local change into the tree (VirtualFilesystem::syncAdd, syncModify, syncDelete); the cloud's
// changes are written into the local folder on the threads that merge them. It also moves the
// local folder and keeps the per-file sync records (MirrorRecords.h).
//
// The thread is the mirror's own: start begins it, stop (or the destructor) ends and joins it.
// It ends by itself, posting `CoreMessage::MountFailed` ("uuid", "fsname", "mountPoint", "message": the
// reason and how to resume) and then setting the folder's record to not mounted
// (`CoreMessage::FilesystemListChanged`), when the local folder is missing or no folder at its start, or
// empty while the tree has entries and the folder was mirrored here before (records exist; always for a
// backup folder), and when, then or before a local deletion is carried into the tree, the folder is missing,
// no folder or another folder than the one it found at its start: a disk that is not mounted, or a folder
// that was replaced, must not empty the cloud folder. At its start, once the folder passed those checks, the
// thread scans the folder against the tree (scanSyncFolder, or scanBackupFolder for a backup folder) to catch
// up with the changes made on either side while it was not running; the watcher takes its view of the folder
// before the scan, so that changes made while the scan runs are reported once it has ended.
//
// Every local path that comes from the tree is taken apart below the local folder: each of its
// components must be a valid entry name, and every create, write, rename and delete happens
// through a descriptor of the local folder opened beneath it without following any link, so no
// name from another computer and no link in the local folder leads out of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/vfs/FolderMirror.h"
#include "core/vfs/MirrorPaths.h"
#include "core/vfs/MirrorRecords.h"
#include "core/vfs/VFSEntry.h"
#include "core/watch/DirListing.h"
#include "core/watch/WinDirWatcher.h"

namespace nimbora {

class VirtualFilesystem;

// Mirror work in progress in the whole process (scans, events and cloud writes of all mirrors); a
// mirror's start-up scan counts from the mirror's construction on.
std::atomic<std::int32_t>& mirrorActivityCount();

class MirrorVFS final : public FolderMirror, public std::enable_shared_from_this<MirrorVFS> {
  public:
    // Mirrors `vfs` with the local folder `localPath` (absolute). The tree's owner keeps it alive
    // while the mirror exists and stops the mirror before the tree goes.
    // `watcherSettings` are handed to the directory watcher.
    MirrorVFS(std::filesystem::path localPath, VirtualFilesystem& vfs,
              DirWatcherSettings watcherSettings = {});
    // Stops the mirror.
    ~MirrorVFS() override;

    MirrorVFS(const MirrorVFS&) = delete;
    MirrorVFS& operator=(const MirrorVFS&) = delete;

    std::filesystem::path localPath() const;

    // Starts the mirror's thread, once; nothing after a stop.
    void start();
    // Ends the thread and waits for it: a watch in progress ends, an event being handled is
    // finished first. Not from the mirror's own thread. Later starts and moves are refused.
    void stop() override;

    // Moves the local folder to `path` (UTF-8) and re-files its records there: on the mirror's
    // thread while it runs, else at once. Refused (logged) when `path` is not absolute, is or lies
    // in the local folder, or exists; the rename never replaces anything and does not cross file
    // systems. Called with no lock held.
    void requestMove(const std::string& path) override;

    // Carries one watcher event into the tree (the thread's handling; tests call it directly).
    // CREATE and MODIFY add a path the tree lacks and upload a file that differs from its entry
    // (a later local time, or the same second with another size; an earlier local time makes the
    // change the newest one). A local name that differs from the entry's only in case renames
    // the entry when the entry's spelling is gone here, and is left alone (logged once) while it
    // is present. DELETE removes the entry with everything below it and their records, unless the
    // path exists again (then it is a MODIFY) or another spelling of it is present (a case-only
    // rename). Items whose names cannot be entry names are not mirrored.
    void handleEvent(const DirWatcherEvent& event);

    // The cloud deleted `entry` at `path`. A file goes when its record matches it (it has not
    // changed since it last agreed with the cloud); a folder is emptied bottom-up by the same
    // rule and removed when nothing is left in it. The records of the removed files, of `path`
    // and of every entry the tree still lists below it go. Called under the tree lock.
    // A file goes at once. A folder's removal is queued: a write of a folder of the same uuid in
    // the same merge claims it (the folder moved in the cloud; see writeRemoteChange); once the
    // merge has ended an unclaimed one runs on the mirror's thread, or at the merge's end when
    // that thread does not run (never started, or ended). A stopped mirror drops what it queued.
    void removeLocalCopy(const std::filesystem::path& path, const VFSEntryPtr& entry) override;
    // Hands the removals the ending merge queued and did not claim to the mirror's thread.
    void remoteMergeEnded() override;

    // The start-up scans (the thread's, before the watcher starts; tests call them directly). Both
    // hold the tree lock throughout and end before the next entry or item once the mirror stops.
    // Every tree entry is compared with its local item and its record: whichever side changed
    // since they last agreed wins; where both did (no record, or a changed entry and a present
    // item), the later change. Then every local item the tree lacks is added, unless its record
    // shows it unchanged since the cloud deleted it: it is then removed (a folder bottom-up, only
    // what matches its record; what is left returns to the tree). In a backup folder the local
    // side always wins: nothing is downloaded or removed here.
    void scanSyncFolder();
    void scanBackupFolder();

    // The cloud wrote `entry` at `path`: a folder is created, a file downloaded (an empty file is
    // created without a transfer) and given the entry's times, missing parents first. A present
    // file is replaced only when it matches its record, or when it has none and the entry is
    // newer; a local file as new as the entry keeps its content and gets the entry's record, a
    // newer one is kept for the upload its change brings. Called under the tree lock.
    // Before that, queued folder removals are settled: the removal of this folder, or of one of
    // the folders above `path` (by the uuids of their entries), in this merge is claimed and the
    // old local folder renamed to its new path, never replacing anything, with the records of its
    // subtree (the tree's keys there have moved already); a refused or failed rename leaves both
    // places as they are. Then a removal still queued for `path` or a folder above it runs first,
    // so that it never removes what this merge writes.
    void writeRemoteChange(const VFSEntryPtr& entry, const std::filesystem::path& path) override;
    // An item of the tree renamed to make room for another computer's item of its name: the
    // local item is renamed likewise with its records, as a moved folder is (never replacing).
    void moveLocalCopy(const std::filesystem::path& from, const std::filesystem::path& to) override;

    // Downloads the file `entry` to `path` (writeLocalCopy) and sets its times; true when the
    // content was written.
    bool downloadToLocal(const std::filesystem::path& path, const VFSEntryPtr& entry);
    // Last access and last write of the regular file at `path` (never through a link; a folder
    // keeps its own) from the entry's atime and mtime, each taken as its low 32 bits, unsigned: the
    // range an entry keeps its times in (EntryTimes.h), so the scan finds the file and entry equal.
    void setLocalFileTimes(const std::filesystem::path& path, const VFSEntry& entry);

    // The records, under the tree's uuid.
    void saveEntryRecord(const std::filesystem::path& path, const VFSEntry& entry);
    bool readUuidElkEntry(const std::filesystem::path& path, SyncRecord& record);
    void removeUuidElkEntry(const std::filesystem::path& path);
    // Moves the record of every entry of the tree from below the local folder to below `newRoot`.
    void rebindRecords(const std::filesystem::path& newRoot);

  private:
    // A folder deleted in the cloud, waiting for the end of its merge and for the thread.
    struct QueuedRemoval {
        std::filesystem::path path;
        std::string uuid;
        bool mergeEnded = false;  // no longer claimable
    };

    void run();
    // False, with `CoreMessage::MountFailed` posted and the mirror ended, when the local folder must not be
    // mirrored (see above); `atStart` adds the test for an empty folder.
    bool rootUsable(bool atStart);
    // Starts the watcher (on `path` when not empty) unless the mirror is stopping; false when it
    // did not start.
    bool startWatcher(const std::filesystem::path& path);
    void handleChange(const std::filesystem::path& changed, const std::string& treePath);
    void handleDeletion(const std::filesystem::path& changed, const std::string& treePath);
    // A name of the local folder `folder` equal to `name` in key form but spelled otherwise.
    static std::string otherLocalSpelling(const std::filesystem::path& folder, const std::string& name);
    // Why a move to `target` is refused, or null.
    const char* moveRefusal(const std::filesystem::path& target) const;
    void moveFolder(const std::filesystem::path& target);
    // The removal of the item at `path`, as removeLocalCopy describes it, done now.
    void removeNow(const std::filesystem::path& path);
    // Removes the item of `target` (`path`) when it matches its record: a folder bottom-up, each
    // file only when it matches its own, the folder when then empty. True when it is gone.
    bool removeUnchanged(const LocalTarget& target, const std::filesystem::path& path);
    void removeFolderContent(int folder, const std::filesystem::path& path, int depth);
    void removeTreeRecords(const std::string& treeDir);
    // Under the tree lock: the queued removals that writing `entry` at `path` claims or must wait
    // for, as writeRemoteChange describes.
    void settleQueuedRemovals(const VFSEntry& entry, const std::filesystem::path& path);
    // Under the tree lock: renames the local folder `from` (with `anyItem`, the file, link or
    // folder) to `to`, both below the local folder, and moves the records of the tree's entries
    // below `to` along.
    void moveLocalFolder(const std::filesystem::path& from, const std::filesystem::path& to,
                         bool anyItem = false);
    // Moves the records of the entries below the tree folder `treeDir` from below `from` to
    // below `to`, the local paths of that folder before and after a move.
    void moveTreeRecords(const std::string& treeDir, const std::filesystem::path& from,
                         const std::filesystem::path& to);
    // Runs the queued removals whose merge has ended, oldest first, each under the tree lock;
    // with `stoppable`, a stop ends the work (the rest is dropped at the thread's end).
    void runEndedRemovals(bool stoppable);

    // The scans' parts (MirrorScan.cpp), all under the tree lock.
    bool scanStopped() const;
    void scanFolder(bool backup);
    // False when the scan stopped.
    bool scanTree(const std::filesystem::path& root, bool backup);
    void scanEntry(const VFSEntryPtr& entry, int folder, const std::filesystem::path& local,
                   const std::string& treePath, bool backup);
    // The local file at `local` (status `status`), without a record, and the tree's `entry` of its
    // name both stay: one of them takes a conflict name beside the other.
    void keepBoth(const VFSEntryPtr& entry, int folder, const std::filesystem::path& local,
                  const std::string& treePath, const ItemStatus& status);
    void scanLocalItems(const std::filesystem::path& root, bool backup);
    // False when the walk must not enter the item.
    bool scanLocalItem(const std::filesystem::path& root, const std::filesystem::path& local, bool backup);
    // True when a file below the tree folder `treePath` (local path `local`) has no record or
    // changed in the cloud no earlier than its record: the cloud changed it after the local copy
    // last agreed.
    bool cloudChangedBelow(const std::string& treePath, const std::filesystem::path& local, int depth);
    // The entry at `treePath` with everything below it and their records leave the tree.
    void deleteFromTree(const std::string& treePath, const std::filesystem::path& local);
    // The local item, newer than its entry or older with its entry unchanged, goes up.
    void modifyFromLocal(const std::filesystem::path& local, const std::string& treePath, bool older);

    VirtualFilesystem& vfs_;
    const DirWatcherSettings watcherSettings_;
    // Ends the activity counted from the construction for the start-up scan, once.
    void endScanActivity();

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> scanActivity_{true};  // the scan's activity is still counted
    mutable std::mutex pathMutex_;
    std::filesystem::path localPath_;    // pathMutex_; changed only by a completed move
    std::filesystem::path pendingPath_;  // pathMutex_; the target of a move the thread carries out

    // Held while the watcher is started or stopped; after the tree lock when both are held (the
    // thread starts the watcher under it), never before it.
    std::mutex watcherMutex_;
    std::unique_ptr<WinDirWatcher> watcher_;  // made by start before the thread, then kept
    bool watching_ = false;                   // watcherMutex_; started and not stopped since
    std::mutex threadMutex_;
    std::thread thread_;                          // threadMutex_
    std::optional<FolderIdentity> rootIdentity_;  // set by start before the thread, then read only

    // Lock order: the tree lock, then removalMutex_.
    std::mutex removalMutex_;
    std::deque<QueuedRemoval> removals_;  // removalMutex_
    bool consuming_ = false;  // removalMutex_; from start to the thread's end: the thread takes removals

    // The mirror thread's own.
    std::set<std::string> loggedCollisions_;  // local paths whose case collision was logged
};

}  // namespace nimbora
