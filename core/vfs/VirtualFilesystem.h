// One cloud folder in memory: the tree of its entries filed by directory and name, the header
// fields its manifest carries, the drive's open files, the folder's cloudify state, its change
// tracker, and the mirror of a folder kept in step with a local folder.
//
// Held by shared pointer by the folder's holders (the open folders of the configuration store,
// the drive, the mirror, a running cloudify job); temporary trees are built to parse manifests
// and assemble share links.
//
// Where the methods are defined: the fields, paths, open files, cloudify state and tracker hand-offs
// in VirtualFilesystem.cpp; registerFolder, unmount, forgetFolder and the presenting in
// FolderLifecycle.cpp; search in Search.cpp; writeLocalCopy in LocalCopy.cpp;
// mountCloudifiedFolder in MountAtStart.cpp; getMountPointName in MountPointName.cpp;
// buildManifest, manifestCanHold and reportTooDeep in ManifestBuilder.cpp; parseManifest in
// ManifestParser.cpp; the manifest storage, loading and merges in ManifestStorage.cpp; the change
// journal in ChangeJournal.cpp; the share links in ShareLinks.cpp; the tree operations in
// TreeOperations.cpp; syncAdd, syncModify and syncDelete in LocalChanges.cpp.
//
// Locks, in the order in which they may be nested:
//   treeLock()        recursive; the directory table, every entry held in it, the header fields,
//                     the change tracker's calls into the tree. Taken for the whole of every tree
//                     operation, and by callers that need one consistent view over several.
//   the tracker's own lock (UUIDSyncManager), always after treeLock().
//   openContextsLock_ recursive; the open-file table alone, taken briefly (the drive's create and
//                     open callbacks file an open file while they hold treeLock()).
// The mount point, local path and mirror have a small lock of their own (pathsMutex_), never
// held while another lock is taken, so the configuration store may read them under its locks.
//
// Lock rule between the trees and the configuration store (ConfigStore.h states it whole):
// (1) While treeLock() is held, nothing takes the store's configSyncMutex, filesystemsMutex or
//     storeMutex, and no core message is posted. So buildManifest returns the totals, which the
//     outermost holder of treeLock() hands to ConfigStore::setFilesystemSizes after releasing
//     it; parseManifest is called without treeLock() held, builds its table without it and takes
//     it only to write the folder fields and hand deletions to the tracker, and reports a
//     manifest that does not parse after releasing it.
// (2) The store takes no tree lock under its folder locks. unmount, forgetFolder and
//     registerFolder are called with no tree lock and no store lock held.
//
// Construction and destruction take no lock: a tree is shared only after its constructor
// returns and destroyed only when no other holder is left.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/blockstore/HEHKeypair.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/MountRequest.h"
#include "core/session/OpenFilesystem.h"
#include "core/transfer/CurrentCloudifyState.h"
#include "core/vfs/FolderMirror.h"
#include "core/vfs/SearchMatch.h"
#include "core/vfs/UUIDSyncManager.h"
#include "core/vfs/VFSEntry.h"
#include "core/vfs/VFSEntryContext.h"
#include "core/vfs/VfsKey.h"

namespace NimboraDataStructures {
class Manifest_ManifestEntry;
}

namespace nimbora {

// Entry name to entry, and directory path to that directory's names; both compare their keys in
// key form (VfsKey.h), and a stored key keeps the spelling of its first insertion.
using VFSNameMap = std::unordered_map<VfsKey, VFSEntryPtr, VfsKeyHash, VfsKeyEqual>;
using VFSDirectoryMap = std::unordered_map<VfsKey, VFSNameMap, VfsKeyHash, VfsKeyEqual>;

// Results of the tree operations: 0 or one of these.
inline constexpr int kNoSourceEntry = -1;           // renameEntry: the source names no entry
inline constexpr int kNoSuchEntry = -2;             // deleteEntry: the path names no entry
inline constexpr int kNoDestinationDirectory = -3;  // renameEntry: the new directory has no key
inline constexpr int kNotADirectory = -20;          // deleteEntry: a directory was required
inline constexpr int kDirectoryNotEmpty = -41;      // deleteEntry: a child not named "._..."

// The drive's handle of an open file: a number the folder gives each open file in turn, never
// twice, so that a stale handle finds nothing rather than another file (never 0).
using OpenFileHandle = std::uint64_t;

// A manifest version the tree can be switched to.
struct ManifestVersion {
    std::string blockId;  // hex text of the version's manifest keypair
    std::string key;
};

// The folder's identity and the header fields of its manifest; guarded by treeLock().
struct FolderHeader {
    std::int32_t folderType = 0;  // FolderTypes: 0 REGULAR, 4 SYNC, 5 BACKUP, 6 SHARE
    std::uint64_t totalSize = 0;  // the files' sizes, recounted when a manifest is built
    std::uint64_t totalFiles = 0;
    std::string description;  // the folder's display name
    std::string uuid;
    std::string ownerUUID;        // account uuid of the owner
    std::string manifestBlockId;  // hex keypair of the manifest the tree was last loaded from
    std::string manifestKey;
    std::string originUUID;  // machine id of the computer that built the tree
    std::string originHostname;
    std::uint32_t createdttm = 0;  // seconds since 1970 UTC
    std::uint32_t originRegion = 0;
    std::uint32_t modifieddttm = 0;
    std::vector<ManifestVersion> versionHistory;  // nothing fills it
    std::string commitNote;
    std::string changeid;  // a fresh uuid for every manifest built
    std::uint32_t version = 1;
    std::int32_t selectedVersion = -1;  // index into versionHistory; -1 for the current manifest
};

// A serialised manifest with the folder's uuid and the totals counted while it was built.
struct BuiltManifest {
    std::string bytes;
    std::string uuid;
    std::uint64_t totalSize = 0;
    std::uint64_t totalFiles = 0;
};

class FolderJournal;
class ReverseWireBuffer;
class VirtualFilesystem;
using VirtualFilesystemPtr = std::shared_ptr<VirtualFilesystem>;

class VirtualFilesystem : public OpenFilesystem {
  public:
    // An empty folder: a fresh uuid, cloudify state 0 registered with the process's shutdown
    // registry, this computer's machine id as origin, the tracker owned by this folder. Aborts
    // (the protocol-buffer library's check) when the linked library is older than the generated
    // code requires.
    VirtualFilesystem();
    // Stops the mirror, if one is attached, then releases everything.
    ~VirtualFilesystem() override;

    VirtualFilesystem(const VirtualFilesystem&) = delete;
    VirtualFilesystem& operator=(const VirtualFilesystem&) = delete;

    std::recursive_mutex& treeLock() const { return treeLock_; }

    // Under treeLock().
    FolderHeader& header() { return header_; }
    const FolderHeader& header() const { return header_; }
    VFSDirectoryMap& directories() { return directories_; }
    const VFSDirectoryMap& directories() const { return directories_; }

    UUIDSyncManager& uuidSync() { return uuidSync_; }

    // A copy of the folder's uuid, taken under treeLock().
    std::string folderUuid() const;

    // Where the folder is presented (the drive's mount folder, or the local folder of a mirrored
    // folder) and the local folder it was made from. UTF-8 paths.
    std::string mountPoint() const override;
    void setMountPoint(std::string path);
    std::string localPath() const;
    void setLocalPath(std::string path);

    // The drive is mounted: set just before the blocking drive mount, cleared when it returns.
    bool mounted() const { return mounted_.load(); }
    void setMounted(bool mounted) { mounted_.store(mounted); }
    // The folder is mirrored with a local folder (a sync folder, or a backup folder made here).
    bool mirrored() const { return mirrored_.load(); }
    void setMirrored(bool mirrored) { mirrored_.store(mirrored); }
    // Set for good when the folder is unmounted; long work of the folder polls it.
    const std::shared_ptr<std::atomic<bool>>& stopFlag() const { return stopFlag_; }

    // The mount's presenting of the folder, from the moment it is committed to a mount point
    // until its drive is mounted (or has failed) or its mirror runs. beginPresenting: false when
    // an unmount was asked for already (the mount is then given up), else marks it begun.
    // endPresenting: marks it ended, and wakes an unmount waiting for it; a second call does
    // nothing. An unmount waits for a presenting in progress, so that it finds the drive it ends.
    // presenting: whether one is in progress.
    bool beginPresenting();
    void endPresenting();
    bool presenting();

    // The mirror of a mirrored folder; empty otherwise.
    std::shared_ptr<FolderMirror> mirror() const;
    void setMirror(std::shared_ptr<FolderMirror> mirror);

    // The drive's open files. addOpenContext files `context` under a new handle and returns it;
    // findOpenContext gives an empty pointer for an unknown handle; removing an unknown handle
    // does nothing.
    OpenFileHandle addOpenContext(std::shared_ptr<VFSEntryContext> context);
    std::shared_ptr<VFSEntryContext> findOpenContext(OpenFileHandle handle) const;
    void removeOpenContext(OpenFileHandle handle);

    // The folder's cloudify state and its registration; copies of the registration keep the
    // state registered after the tree is gone.
    std::shared_ptr<CloudifyStateRegistration> getCloudifyStateRegistration() const;
    std::int32_t getCloudifyState() const;
    void setCloudifyState(std::int32_t state);

    // Empties the directory table.
    void clear();

    // Cuts a path at its last "/" or "\" into a directory ("/" when empty; any "\" in it becomes
    // "/") and a name: "/" gives "/" and "", "a.jpg" gives "/" and "a.jpg", "/a\b" gives "/a"
    // and "b".
    static void splitPath(std::string_view path, std::string& dir, std::string& name);

    // Hand a changed entry (a removed or replaced one) to the tracker, which records it and
    // queues the folder's changes for sending. The reason is not used.
    void markEntryChanged(const VFSEntryPtr& entry, const std::string& reason);
    void markEntryRemoved(const VFSEntryPtr& entry, const std::string& reason);

    // Asks the mirror of a mirrored folder to move the local folder to `path`; otherwise nothing.
    void notifyMirror(const std::string& path);

    void setCommitNote(std::string note);

    // Queues the folder's uuid for the workers that send its changes (UUIDSyncThread group).
    void scheduleUuidSync();

    // Local paths of the directories and entries whose text holds every word of `query`
    // (split at " " and ","; empty words match anything; case ignored under the global locale):
    // a directory key tested on its whole path, an entry on its name (empty names and names
    // beginning with "._" are never listed). A result is the mount point followed by the key,
    // and "/" and the name for an entry, marked a folder for a key and a directory entry. Under
    // treeLock(), in the tables' iteration order.
    std::vector<SearchMatch> search(const std::string& query);

    // A new folder's record and server name. The record is made from the folder's fields (its
    // description the last non-empty "/"-component of the local path, its configured mount point the
    // local path, its mounted path the mount point). The fsid is offered up to five times: a
    // refusal gives the folder a fresh uuid for the next offer (none after the fifth); no answer
    // (a transport failure) offers the same uuid again. When the server took one, the record is
    // stored (`CoreMessage::FilesystemListChanged`) and `self`, which must own this folder, is filed as the
    // open tree of that uuid; true. Otherwise nothing is stored or filed, a line is logged, and false.
    bool registerFolder(const VirtualFilesystemPtr& self);

    // Writes one file of the folder into the local folder at `destination`: its block list (the
    // block `listBlockId`/`listKey`, 64 hex digits each) and then each listed block, one at a
    // time, into "<destination>.nimboratemp" in the destination's folder (opened without
    // following a link), synced and renamed over the destination. Nothing is written when the
    // destination's folder (links resolved) lies outside the mount point, when its volume would
    // keep less than min(a tenth of its size, 1 GiB) free (or its free space cannot be read), or
    // when the list cannot be had or is no whole number of 65-byte records. The copy stops,
    // removing the temporary file, when a block cannot be had or written, the folder's stop flag
    // is set or the core stops; a copy whose length is not the entry's size is dropped (logged).
    // The destination is replaced only by a complete copy. True when it was.
    bool writeLocalCopy(const VFSEntryPtr& entry, std::string_view listBlockId, std::string_view listKey,
                        const std::filesystem::path& destination);

    // Opens the folder at start on its mount thread: loads its tree, chooses its mount point and
    // either starts its mirror (0) or mounts its drive and returns once the drive is gone (the
    // drive's result; the folder then leaves the store's open trees, state 0). A description that
    // is no usable local name is made one (localFolderName). A mirrored folder's local folder is
    // kept in its "mountpoints" record and used again at the next start; one recorded for another
    // folder is never taken. -1: no usable mount point, or the local folder of a folder mirrored
    // here before is missing (it is not created again), each with `CoreMessage::MountFailed` and its reason,
    // or an unmount was asked for before the folder was presented (no message); -2, with
    // `CoreMessage::MountFailed`: no tree could be loaded, or its server name could not be registered. `self`
    // owns this folder. Called with no lock held; holds mountPointLock() (MountPointChoice.h) from the choice
    // of the mount point until the record is marked mounted.
    std::int32_t mountCloudifiedFolder(const VirtualFilesystemPtr& self, const MountParms& parms);

    // The mount point on this computer for a configured folder path (UTF-8). The folder's
    // "mountpoints" record, when there is one, replaces the path. Paths written on other computers
    // map into the product folder: one holding two or more ":" and a Windows drive path by their
    // last name, a share ("\\server\share\Music", "//server/share/Music") by its last name, a mac
    // volume path by what follows "/Volumes". A drive root (a Windows drive letter, or a mount
    // root outside the product folder) becomes the product folder joined with its volume's label,
    // else "Unlabeled Drive " and its serial number. Another path is kept as it is. "" when a
    // name to be joined to the product folder is no valid entry name.
    std::string getMountPointName(const std::string& configuredPath);

    // Stops presenting the folder: sets the stop flag for good; stops and drops the mirror of a
    // mirrored folder, else unmounts the drive of a mounted one (unmountVirtualDrive with the
    // mount point and `force`); a mount in progress is first waited for, or given up before it
    // presents the folder. Then, unless the drive refused, the folder leaves the store's open
    // trees and its record goes to state 0 (`CoreMessage::FilesystemListChanged`); true. When the drive
    // refused, the folder stays open and its record keeps its state; false.
    bool unmount(bool force) override;

    // Gives the folder up: it leaves the store's open trees, and its record is removed with an
    // upload of the account configuration (`CoreMessage::FilesystemListChanged`).
    void forgetFolder();

    // The folder as a serialised Manifest: a fresh changeid stored first, the header fields, the
    // deletions of the last 7 days, every entry below the root (directories with their children;
    // every directory entry gets a directory key), and the totals recounted over the files into
    // the folder and the result. Holds treeLock() throughout and calls nothing of the store:
    // the caller hands the totals to ConfigStore::setFilesystemSizes after releasing the lock.
    // Entries nested deeper than a manifest may be read (model::kManifestLimits.recursionDepth
    // levels, a file's keypair counting as one) are left out, with everything below them, and
    // reported once (reportTooDeep); the rest of the tree is built as ever.
    BuiltManifest buildManifest();
    // Whether a manifest can hold an entry at the tree path `path` ("/a/b": level 2), a file
    // (`file`) or another entry.
    static bool manifestCanHold(std::string_view path, bool file);
    // Reports, once in the life of this tree, that the item at the tree path `path` and what lies
    // below it nest too deep to be synced: a log line and `CoreMessage::FolderTooDeep` ("uuid", "fsname",
    // "message").
    void reportTooDeep(const std::string& path);

    // A new directory table from a serialised Manifest, for the caller to install: the root entry
    // under "/", then every entry whose name is a valid entry name (isValidEntryName), with its
    // subtree; a refused name skips its subtree with one log line, and of two names equal as keys
    // in one directory the later replaces the earlier with its subtree (one log line). Entry
    // times are read as EntryTimes.h's receivedSeconds and receivedChangeTime read them. Then,
    // under treeLock(), the folder's header fields are taken from the manifest and its deletions
    // of the last 7 days handed to the tracker. Bytes that do not parse change no field, return
    // an empty table (not even a root) and set the folder's record to state 0
    // (`CoreMessage::FilesystemListChanged`). Called without treeLock() held.
    VFSDirectoryMap parseManifest(std::string_view bytes);

    // Manifest storage, loading and the merge of other computers' manifests.
    //
    // Three copies of a folder's manifest: the local record (the account's folder log named by
    // the folder uuid), the server's (under the fsid, encrypted under the data key) and, for
    // folders received whole, a manifest block named by a keypair. Installing a table replaces
    // the directory table and re-indexes the tracker (adoptChildren). Server requests run before
    // treeLock() is taken and after it is released; none of these is called with treeLock() held
    // unless it says so.

    // Writes `bytes` (built by buildManifest when empty) as the folder's local record and
    // returns them; a record written empties the folder's change journal, whose changes it
    // holds. Given bytes must have been built under the same hold of treeLock() as this call.
    // Builds under treeLock() and reports the totals after releasing it.
    std::string saveLocalManifest(std::string bytes);
    // saveLocalManifest, then the upload (ConfigStore::uploadManifest with the uuid, prepared):
    // true when the server took it.
    bool commit();
    // Installs the local record of `uuid` (the folder takes that uuid), replays the changes its
    // journal holds (then the record is written anew with them), merges the server's copy into it
    // (loadFromServer) and clears manifestBlockId. False, nothing changed, without a record.
    bool loadLocalManifest(const std::string& uuid);

    // The folder's change journal (FolderJournal.h, beside the folder log; ChangeJournal.cpp):
    // the drive records each change there as it makes it, so that a change outlives a kill of the
    // program at the cost of the change alone rather than of a rewrite of the whole log. Each
    // holds treeLock(). Every write of the log takes the journal's changes in and empties it;
    // loadLocalManifest replays what the log does not hold yet.
    //
    // journalEntry records `entry`, filed at `path`, as it now is (a directory without what is
    // below it); journalRemoval the removal of the entry `uuid` from `path`; journalRename the
    // move of the entry `uuid` from `oldPath` to `newPath`. True once the change outlives a kill
    // of the program: in the journal, or, when the journal cannot be written, in the log written
    // at once. After many changes the journal is folded into the log (foldJournal).
    bool journalEntry(std::string_view path, const VFSEntry& entry);
    bool journalRemoval(std::string_view path, const std::string& uuid);
    bool journalRename(std::string_view oldPath, std::string_view newPath, const std::string& uuid);
    // Makes every change recorded so far outlive a power loss: the journal synced, or the log
    // written when a change is in no record. True when they do.
    bool syncJournal();
    // Writes the log from the tree and empties the journal; true when the log was written. The
    // totals are not handed to the store (a caller may hold treeLock()).
    bool foldJournal();
    // Merges the server's copy into the tree: fetched and parsed into a temporary tree first,
    // then merged under treeLock(); when the server's changeid differs from this folder's, the
    // merged tree is saved and uploaded once. A failed fetch changes nothing. When the server
    // answers that it holds no manifest of the folder (its upload was refused at the end of its
    // cloudify), this tree's is uploaded, and on failure owed to the patch broadcaster, which
    // sends it again until it is taken.
    void loadFromServer();
    // Fetches the manifest `serverId` (an fsid), decrypts it (the data key, else `decryptionUuid`
    // as key text) and, under treeLock(), parses it into `target` and clears manifestBlockId and
    // manifestKey. False, nothing changed, when an argument is empty or nothing came or decrypted;
    // `serverHasNone`, when given, is set when the server answered that it holds no such manifest.
    bool loadFolderManifest(const std::string& serverId, const std::string& decryptionUuid,
                            VFSDirectoryMap& target, bool* serverHasNone = nullptr);
    // Installs the manifest block `blockIdHex`/`keyHex` (read through a BlockTransfer, its id
    // checked) and names it in manifestBlockId and manifestKey. False, the tree kept, when an
    // argument is empty or the block cannot be had or is empty. Takes no lock: its callers hold
    // treeLock() or own the tree alone.
    bool loadManifest(const std::string& blockIdHex, const std::string& keyHex);
    // Opens the folder of `record`: from the local record (merged with the server's), else a
    // manifest kept as a text value under the uuid, else the server's copy, else the record's
    // manifest block (the folder then takes the record's uuid). True when the tree holds a
    // directory key. For a folder being opened, before other threads use it.
    bool openFolderManifest(const FilesystemInfo& record);
    // Shows another manifest version of a mounted folder: -1 or 0 the current one (reloaded from
    // manifestBlockId when set), another index an entry of versionHistory (ignored when out of
    // range). The version already shown is not reloaded.
    void reloadManifest(std::int32_t index);
    // Merges a manifest another computer wrote (plain bytes) into the tree: read into a
    // temporary tree and prepared there (readMergeOffer) without this tree's lock, which is held
    // only while the tracker decides on the offer and applies it (mergeOffer).
    void mergeServerManifest(const std::string& bytes);
    // Under treeLock(): the table parsed from `bytes` is installed and the tracker re-indexed.
    void replaceTreeFromManifest(const std::string& bytes);
    // For a temporary tree private to the caller: the table parsed from `bytes` is installed
    // (the tracker's index left as it is) and returned as an offer to merge: every entry but the
    // root, one per uuid (of several, the last in the table's order), an entry below a directory
    // other than "/" whose parentUUID is empty given the uuid of that directory's entry, as
    // adoptChildren gives it, and the manifest's tombstones. Nothing when the bytes do not parse.
    std::optional<UUIDSyncManager::MergeOffer> readMergeOffer(const std::string& bytes);
    // Under treeLock(): the tracker takes an offer (UUIDSyncManager::mergeOffer); the mirror of
    // a mirrored folder then learns that the merge ended. Returns the number taken.
    int mergeOffer(const UUIDSyncManager::MergeOffer& offer);
    // mergeOffer of the entries and tombstones of `other` (a temporary tree read from a manifest
    // and indexed, private to the caller): UUIDSyncManager::mergeEntries.
    int mergeFrom(VirtualFilesystem& other);
    // Under treeLock(): the tracker applies a patch another computer sent (plain bytes,
    // UUIDSyncManager::applyUpdate); the mirror of a mirrored folder then learns that the merge
    // ended, so the folders the patch deleted leave the local folder with it.
    void applyRemoteUpdate(std::string_view bytes);
    // Under treeLock(): files an entry another computer wrote in the directory `dir` (a
    // directory entry also gets its own, empty, directory key), replacing an entry of the same
    // name. When the folder has a mount point, the local path is refreshed in the file manager,
    // and either the mirror of a mirrored folder writes the entry there or the drive is told
    // that the path changed. A name or directory that is no valid entry name is not filed (one
    // log line).
    void insertRemoteEntry(const std::filesystem::path& dir, const VFSEntryPtr& entry);
    // Under treeLock(): `entry`, filed in the directory `dir`, takes the name `name` to make room
    // for an entry another computer wrote under its name. A directory's subtree keys follow; when
    // the folder has a mount point, both local paths are refreshed in the file manager, and either
    // the mirror of a mirrored folder renames the local copy or the drive is told of the new path.
    // Without `localCopyFollows` the mirror leaves the item at the old local path alone: it is
    // not the entry's copy.
    void renameAside(const std::string& dir, const VFSEntryPtr& entry, const std::string& name,
                     bool localCopyFollows = true);

    // Share links: a separate manifest describing only what is shared, uploaded as one block,
    // and named by a link on the portal host (NetworkSettings::portalHost):
    // "https://" host "/send/" block id hex "/" key hex. The key opens the share: links are
    // returned, never logged.

    // The link of `path`, a local path at or below the folder's mount point or, failing that,
    // its local path (compared byte for byte, by whole components; "\" is a name character). A
    // folder without a mount point takes `path` as its mount point. "" for a path outside both,
    // or when createShareManifest gives nothing.
    std::string getShareLink(const std::string& path);
    // Builds the share of `relativePath` ("/" or "" for the whole folder, else a file or a
    // directory of the folder) in a temporary tree, publishes it and returns "<id hex>/<key hex>";
    // counts "SendThisFolderCount" or "SendThisFileCount". "" when the path names neither a file
    // nor a directory, or the upload failed. Holds treeLock() throughout, the upload included,
    // and calls nothing of the store's folder locks: the share tree has no record.
    std::string createShareManifest(const std::string& relativePath);
    // Builds this tree's manifest and uploads it at once as one block (never staged: the block
    // must be on the server when the link is given). On success `keypair` names the block, which
    // becomes manifestBlockId and manifestKey, and the result is "<id hex>:<key hex>"; else "".
    // The totals the build counts go to no store call.
    std::string publishManifest(HEHKeypair& keypair);

    // Tree operations. Each holds treeLock() for its whole body.

    // The entry at `path`, or an empty pointer; changes nothing.
    VFSEntryPtr getEntry(std::string_view path);
    // The entry at `path`: the one already there (unchanged, its parent link set), else `entry`
    // or a new file entry, named after the path, with `permissions`, the current times and the
    // current corrected time as nimboraTime. A missing directory key is inserted. Records nothing.
    VFSEntryPtr createEntry(std::string_view path, std::uint16_t permissions, VFSEntryPtr entry);
    // entry->parentUUID := the uuid of the directory entry at `dir`, or "" for "/" or no directory.
    void setParentUuid(const VFSEntryPtr& entry, std::string_view dir);
    // 0, kNoSuchEntry, kNotADirectory or kDirectoryNotEmpty; nothing changes unless 0. Removals
    // are recorded with the tracker.
    int deleteEntry(std::string_view path, bool recursive, bool requireDirectory);
    // Removes everything below the directory `dir`, recording each removal; the key of `dir`
    // stays, emptied.
    void deleteSubtree(std::string_view dir);
    // Renames or moves an entry: 0, kNoSourceEntry or kNoDestinationDirectory. A path equal to
    // the old one as a key changes the name's spelling alone. An entry at the destination is
    // replaced and its removal recorded; a directory takes its subtree's keys along.
    int renameEntry(std::string_view oldPath, std::string_view newPath);
    // Re-keys `oldPrefix` and every directory key below it (component by component in key form)
    // to `newPrefix` followed by the rest of the key as it is spelled.
    void moveDirectoryTree(std::string_view oldPrefix, std::string_view newPrefix);
    // A copy of the directory's names (a missing directory key is inserted, empty).
    VFSNameMap getDirectoryEntries(std::string_view dir);
    // Another computer deleted `entry` from the directory `dir`: when the stored entry still
    // equals it, it leaves the tree, the file manager is told and the mirror removes the local
    // copy. Names and keys from outside make a local path only when every one passes
    // isValidEntryName; otherwise only the tree changes, and one line is logged.
    void applyRemoteEntry(const std::filesystem::path& dir, const VFSEntryPtr& entry);

    // Local changes of a mirrored folder, applied to the tree: `local` is the local file or
    // folder, `path` its path in the tree ("/a/b.txt"). With `propagate` a regular file of more
    // than 0 bytes is uploaded (BlockTransfer::resyncFile, ended by the stop flag) and the change is
    // recorded and the folder's manifest sync scheduled; without it the tree alone changes.
    //
    // syncAdd files a new entry (a path already in the tree is modified instead): a regular file
    // (links followed) with its size and keypair, a link to a folder as a link entry, a folder
    // with its own directory key; missing parent directories are added first, never one at or
    // above "/". Its sync record is saved. syncModify takes a new upload, size and times into the
    // entry (a path not in the tree is added instead); the caller saves its record. Both give an
    // empty pointer, the tree unchanged apart from added parents, when the local path cannot be
    // read, its name is no valid entry name, or the upload fails or is stopped. syncModify throws
    // std::filesystem::filesystem_error when the file's last write time cannot be read.
    // syncDelete removes the entry at `path` with everything below it.
    // None of them takes treeLock() for its whole body (the mirror's scans hold it around them).
    VFSEntryPtr syncAdd(const std::filesystem::path& local, const std::string& path, bool propagate);
    VFSEntryPtr syncModify(const std::filesystem::path& local, const std::string& path, bool propagate);
    void syncDelete(const std::string& path);

  private:
    void initialize();
    // Uploads this tree's manifest, which the server lacks; on failure the upload is owed to the
    // patch broadcaster.
    void uploadManifestTheServerLacks();

    // The change journal (ChangeJournal.cpp), all under treeLock(): the journal of the folder's
    // uuid, opened on first use (null without a signed-in account); a record appended, or the
    // log written when it cannot be; the log written from `bytes` and the journal emptied; the
    // records of a journal applied to the tree, returning how many changed it.
    FolderJournal* openedJournal();
    bool appendJournal(const std::string& record);
    bool writeFolderLog(const std::string& bytes);
    std::size_t replayJournal(const std::vector<std::string>& records);

    // Writes `entry`, filed under the directory key `dir`, as the ManifestEntry field `field`
    // into `out` (written backwards), with a directory's children recursively, in the order in
    // which its name map lists them; `level` is the entry's nesting in the manifest (1 below the
    // root). A child too deep for a manifest is left out; the path of the first one in that order
    // ends in `tooDeep`. `pending` is room the recursion shares.
    void buildManifestEntries(const std::string& dir, const VFSEntry& entry, ReverseWireBuffer& out,
                              std::uint32_t field, int level, std::string& tooDeep,
                              std::vector<const VFSEntry*>& pending);

    // Finds the directory key `dir`, inserting it empty when missing.
    VFSNameMap& directoryFor(const VfsKeyProbe& dir);

    mutable std::recursive_mutex openContextsLock_;
    std::unordered_map<OpenFileHandle, std::shared_ptr<VFSEntryContext>> openContexts_;  // openContextsLock_
    OpenFileHandle lastOpenHandle_ = 0;                                                  // openContextsLock_

    mutable std::mutex pathsMutex_;
    std::string mountPoint_;                // pathsMutex_
    std::string localPath_;                 // pathsMutex_
    std::shared_ptr<FolderMirror> mirror_;  // pathsMutex_

    std::atomic<bool> mounted_{false};
    std::atomic<bool> mirrored_{false};
    std::atomic<bool> tooDeepReported_{false};
    std::shared_ptr<std::atomic<bool>> stopFlag_;

    std::mutex presentingMutex_;  // never held while another lock is taken
    std::condition_variable presentingEnded_;
    bool presenting_ = false;  // presentingMutex_

    mutable std::recursive_mutex treeLock_;
    FolderHeader header_;                                                   // treeLock_
    UUIDSyncManager uuidSync_;                                              // its own lock, after treeLock_
    VFSDirectoryMap directories_;                                           // treeLock_
    std::shared_ptr<CloudifyStateRegistration> cloudifyStateRegistration_;  // set once by initialize
    std::unique_ptr<FolderJournal> journal_;                                // treeLock_
    std::string journalUuid_;                                               // treeLock_: journal_'s uuid
    // treeLock_: a change is in neither the journal nor the log; the next write of the log
    // (which holds it) clears it.
    bool journalBehind_ = false;
    std::uint64_t journalFoldEntries_ = 0;  // treeLock_: the tree's entries at the last write of the log
};

}  // namespace nimbora
