/*
 * Keeps a local folder and a VirtualFilesystem tree in step both ways. start() launches a thread
 * that checks the root, scans the folder, then carries watcher events into the tree; cloud changes
 * arrive through writeRemoteChange, removeLocalCopy and moveLocalCopy. Per-path sync records help
 * tell a file still as last synced from one changed here. Folder removals queue until
 * remoteMergeEnded(), so a later write of the same merge can claim the folder as moved. Where the
 * tree lock is held together with removalMutex_ or watcherMutex_, it is taken first, and it must
 * be re-entrant because nested calls lock it again.
 */
#include "core/vfs/MirrorVFS.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "core/model/DataStructures.pb.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Log.h"
#include "core/session/FolderRecords.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/MirrorPaths.h"
#include "core/vfs/PathParts.h"
#include "core/vfs/VfsKey.h"
#include "core/vfs/VirtualFilesystem.h"
#include "platform/files/DescriptorFiles.h"
#include "platform/files/SystemError.h"

namespace nimbora {
namespace {

// FolderHeader::folderType of a backup folder, which is always mirrored from here.
// Deeper folders than this are left alone by a removal.
constexpr int kMaxRemovalDepth = 256;

// Counts one piece of mirror work for as long as the object lives, so early returns and exceptions
// also end it. Scopes nest, as the count is a sum and not a flag. Copying is deleted because a
// copy would decrement without having incremented.
class ActivityScope {
  public:
    ActivityScope() { ++mirrorActivityCount(); }
    ~ActivityScope() { --mirrorActivityCount(); }
    ActivityScope(const ActivityScope&) = delete;
    ActivityScope& operator=(const ActivityScope&) = delete;
};

// An entry's time as manifests carry it: its low 32 bits, unsigned (EntryTimes.h).
ItemTime seconds32(std::int64_t time) {
    ItemTime stamp;
    stamp.seconds = static_cast<std::uint32_t>(time);
    return stamp;
}

}  // namespace

// One count for the whole process, shared by all mirrors. It is created on first use, so it is
// ready whichever code asks first.
std::atomic<std::int32_t>& mirrorActivityCount() {
    static std::atomic<std::int32_t> count{0};
    return count;
}

MirrorVFS::MirrorVFS(std::filesystem::path localPath, VirtualFilesystem& vfs,
                     DirWatcherSettings watcherSettings)
    : vfs_(vfs), watcherSettings_(watcherSettings), localPath_(std::move(localPath)) {
    // The start-up scan to come is mirror work from now on: nobody sees the new mirror idle
    // before it has scanned.
    ++mirrorActivityCount();
}

// The thread is joined before the members it uses go away. The count taken in the constructor is
// given back here if run() has not done so, for example because start() was never called.
MirrorVFS::~MirrorVFS() {
    stop();
    endScanActivity();
}

// Both run() and the destructor call this. The atomic exchange lets only the first caller that
// finds the flag set decrement, so the constructor's increment is not taken back twice.
void MirrorVFS::endScanActivity() {
    if (scanActivity_.exchange(false)) --mirrorActivityCount();
}

// Returns a copy made under the lock, because moveFolder() can replace the path while other
// threads read it. A caller that needs one consistent root across several steps should keep the
// copy.
std::filesystem::path MirrorVFS::localPath() const {
    std::lock_guard lock(pathMutex_);
    return localPath_;
}

void MirrorVFS::start() {
    std::lock_guard lock(threadMutex_);
    // A second start while the thread exists does nothing, and neither does a start after a stop
    // has been requested, so a stop that comes first wins.
    if (thread_.joinable() || stopRequested_.load()) return;
    // The identity of the folder at this moment is what rootUsable() later compares with. If the
    // folder is missing now, nothing is stored and the check at the start of run() reports it.
    rootIdentity_ = folderIdentity(localPath());
    DirWatcherSettings settings = watcherSettings_;
    settings.quietStart = true;  // the scan has brought the folder in step
    watcher_ = std::make_unique<WinDirWatcher>(localPath(), settings);
    {
        // Set before the thread exists, so that a merge ending from here on hands its removals to
        // the thread instead of running them itself.
        std::lock_guard lock(removalMutex_);
        consuming_ = true;
    }
    thread_ = std::thread([this] {
        run();
        std::lock_guard lock(removalMutex_);
        consuming_ = false;
        removals_.clear();  // what a stopped or ended mirror leaves is met by the next start's scan
    });
}

// The caller must not hold the tree lock: the thread may be waiting for it, and the join would
// then never return. It must not be called on the mirror's own thread either, which cannot join
// itself.
void MirrorVFS::stop() {
    {
        std::lock_guard lock(watcherMutex_);
        // The flag is set under the same mutex that startWatcher() checks it under. Either the
        // watcher is already running and is stopped here, or startWatcher() sees the flag and does
        // not start it.
        stopRequested_.store(true);
        if (watching_) watcher_->stop();  // wakes the thread with a null event
        watching_ = false;
    }
    // watcherMutex_ is released by now. The thread takes it in startWatcher() and handleEvent(),
    // so joining while holding it could block both sides.
    std::lock_guard lock(threadMutex_);
    if (!thread_.joinable()) return;
    thread_.join();
    logDebug(LogCategory::Mirror) << "The mirror of \"" << escapedForLog(localPath().native())
                                  << "\" stopped";
}

// Called with an empty path after the first scan and with the current root after a move. A false
// result ends the thread, whether a stop was asked for or the watch failed.
bool MirrorVFS::startWatcher(const std::filesystem::path& path) {
    std::lock_guard lock(watcherMutex_);
    if (stopRequested_.load() || isShuttingDown()) return false;
    try {
        watcher_->start(path);
    } catch (const std::exception& error) {
        logError(LogCategory::Mirror)
            << "The mirrored folder \"" << localPath().native() << "\" cannot be watched: " << error.what();
        return false;
    }
    watching_ = true;
    return true;
}

// Guards against reading a lost root as a mass deletion: without it, each file missing from an
// absent or replaced folder would be deleted in the cloud. On failure it ends the mirror, reports
// why and returns false. Call it without the tree lock, since it posts messages and takes
// watcherMutex_.
bool MirrorVFS::rootUsable(bool atStart) {
    const std::filesystem::path root = localPath();
    const std::optional<FolderIdentity> identity = folderIdentity(root);
    const char* reason = nullptr;
    std::string uuid;
    std::string name;
    {
        // Held while the header and the directories are read, and released before the report goes
        // out.
        std::lock_guard lock(vfs_.treeLock());
        uuid = vfs_.header().uuid;
        name = vfs_.header().description;
        if (!identity) {
            reason = "The folder is missing or is no folder";
        } else if (rootIdentity_ && *identity != *rootIdentity_) {
            // Covers a folder at the same path that is not the one start() saw, such as one
            // deleted and created anew.
            reason = "The folder was replaced by another folder";
        } else if (atStart) {
            std::error_code error;
            // Entries with an empty spelling do not count as content, so a tree that has nothing
            // else is treated as empty and an empty local folder is then in order.
            const bool treeHasEntries =
                std::any_of(vfs_.directories().begin(), vfs_.directories().end(), [](const auto& directory) {
                    return std::any_of(directory.second.begin(), directory.second.end(),
                                       [](const auto& named) { return !named.first.spelling().empty(); });
                });
            // An empty folder is refused only if it was mirrored here before. On a first
            // activation an empty folder is normal and is to be filled from the cloud. If the
            // emptiness test itself fails, the folder is not refused for that.
            if (treeHasEntries && std::filesystem::is_empty(root, error) && !error &&
                mirroredHereBefore(vfs_.header().folderType, uuid)) {
                reason = "The folder is empty while its cloud folder is not";
            }
        }
    }
    if (!reason) return true;
    const std::string message = std::string(reason) + " (\"" + root.native() +
                                "\"). Syncing of this folder stopped; nothing was deleted in the cloud. To "
                                "resume, restore the folder and its files there and activate the folder "
                                "again, or remove the folder from your account to stop syncing it.";
    logError(LogCategory::Mirror)
        << "The mirror of \"" << root.native() << "\" ends: " << reason
        << "; the folder is no longer synced until its files are restored and it is activated again";
    {
        std::lock_guard lock(watcherMutex_);
        // The caller may be the mirror's thread, so this only requests the end and does not join.
        // The loop in run() sees the flag and returns.
        stopRequested_.store(true);
        if (watching_) watcher_->stop();
        watching_ = false;
    }
    dispatchCoreMessage(
        CoreMessage::MountFailed,
        {{"uuid", uuid}, {"fsname", name}, {"mountPoint", root.native()}, {"message", message}});
    // The folder shows as not mounted, and can be activated again, once the report is out.
    setFilesystemStateAndNotify(uuid, FileSystemState_NotMounted);
    return false;
}

// The body of the mirror's thread: root check, snapshot, scan, watch, then one event at a time
// until a stop. A null event means the watcher was stopped, either for good or to let the folder
// be moved.
void MirrorVFS::run() {
    if (!rootUsable(true)) {
        endScanActivity();
        return;
    }
    bool backup = false;
    {
        std::lock_guard lock(vfs_.treeLock());
        backup = vfs_.header().folderType == NimboraDataStructures::BACKUP;
    }
    // The watcher's view of the folder is taken before the scan: what changes during the scan
    // (which can take long) is reported once the watch starts, with the scan's own work, which
    // then finds nothing left to do.
    watcher_->takeSnapshot();
    {
        const ActivityScope activity;
        // The tree stays locked for the whole scan and until the watcher has started, so no other
        // holder of the lock changes the tree in between.
        std::lock_guard lock(vfs_.treeLock());
        if (backup) {
            scanBackupFolder();
        } else {
            scanSyncFolder();
        }
        // Gives back the count held since construction. The scope above still counts, so the
        // mirror does not look idle until the watch has been started.
        endScanActivity();
        if (!startWatcher({})) return;
    }
    logDebug(LogCategory::Mirror) << "The mirror of \"" << escapedForLog(localPath().native())
                                  << "\" scanned its folder and watches it";
    for (;;) {
        const std::unique_ptr<DirWatcherEvent> event = watcher_->nextEvent();
        // A stop ends the loop at once; the events left are met again by the next watch.
        if (stopRequested_.load() || isShuttingDown()) return;
        if (event && event->type == DirWatchEventType::NONE) {  // removals handed over by a merge
            // The removals were queued for the folder known at start, so they must not run in
            // another folder that has taken its place.
            if (!rootUsable(false)) return;
            runEndedRemovals(true);
            continue;
        }
        if (event) {
            // An exception leaving the thread function would end the process, so a failed event is
            // logged and the loop goes on with the next one.
            try {
                handleEvent(*event);
            } catch (const std::exception& error) {
                logError(LogCategory::Mirror) << "A change in the mirrored folder \"" << localPath().native()
                                              << "\" was not carried into its tree: " << error.what();
            }
            continue;
        }
        std::filesystem::path target;
        {
            // Moving the path out and clearing it makes each request count once. An empty path
            // here means the watcher stopped without a move pending, which ends the thread.
            std::lock_guard lock(pathMutex_);
            target = std::move(pendingPath_);
            pendingPath_.clear();
        }
        if (target.empty() || stopRequested_.load() || isShuttingDown()) return;
        moveFolder(target);
        // After a refused or failed move localPath() is still the old root, so watching resumes
        // there.
        if (!startWatcher(localPath())) return;
    }
}

void MirrorVFS::handleEvent(const DirWatcherEvent& event) {
    logDebug(LogCategory::Mirror) << "Local change " << dirWatchEventName(static_cast<int>(event.type))
                                  << " \"" << escapedForLog((event.directory / event.name).native()) << "\"";
    if (event.type == DirWatchEventType::RELOCATE) {
        {
            // The path is stored before the watcher is stopped, because the null event that
            // follows makes run() look for it.
            std::lock_guard lock(pathMutex_);
            pendingPath_ = event.directory;
        }
        std::lock_guard lock(watcherMutex_);
        if (watching_) watcher_->stop();  // the loop then takes a null event and moves the folder
        watching_ = false;
        return;
    }
    if (event.type != DirWatchEventType::CREATE && event.type != DirWatchEventType::MODIFY &&
        event.type != DirWatchEventType::DELETE) {
        return;
    }
    const std::filesystem::path changed = joinPath(event.directory, event.name);
    std::vector<std::string> components;
    // A path that does not lie below the root is ignored. Below it, the components "docs" and
    // "a.txt" give the tree path "/docs/a.txt".
    if (!componentsBelow(localPath(), changed, components)) return;
    std::string treePath;
    for (const std::string& component : components) treePath += "/" + component;
    if (event.type == DirWatchEventType::DELETE) {
        handleDeletion(changed, treePath);
    } else {
        const ActivityScope activity;
        handleChange(changed, treePath);
    }
}

// Carries a created or modified item into the tree. An unknown path is added; a known one is first
// matched by spelling and then compared, and is passed on only if the two sides differ.
void MirrorVFS::handleChange(const std::filesystem::path& changed, const std::string& treePath) {
    VFSEntryPtr entry = vfs_.getEntry(treePath);
    if (!entry) {
        ItemStatus status;
        if (statusOf(changed, status, Links::kTakenAsThemselves) &&
            !VirtualFilesystem::manifestCanHold(treePath, status.kind != ItemKind::kFolder)) {
            vfs_.reportTooDeep(treePath);  // the tree cannot keep it
            return;
        }
        vfs_.syncAdd(changed, treePath, true);
        return;
    }
    std::string entryName;
    {
        std::lock_guard lock(vfs_.treeLock());
        entryName = entry->name;
    }
    const std::string name = changed.filename().native();
    // The lookup can return an entry spelled differently, say "Report.txt" for a local
    // "report.txt". If "Report.txt" is also present here, the new item is left out and logged once
    // per path; otherwise the entry is renamed to the local spelling.
    if (entryName != name) {
        // One entry for two spellings: the tree's spelling wins while it is present here.
        const std::filesystem::path treeSpelling = changed.parent_path() / entryName;
        ItemStatus present;
        if (statusOf(treeSpelling, present, Links::kTakenAsThemselves)) {
            if (loggedCollisions_.insert(changed.native()).second) {
                logWarning(LogCategory::Mirror)
                    << "The local item \"" << escapedForLog(changed.native()) << "\" is not mirrored: \""
                    << escapedForLog(treeSpelling.native()) << "\" differs from it only in case";
            }
            return;
        }
        const PathParts parts(treePath);
        vfs_.renameEntry(childPath(parts.dir(), entryName), treePath);
    }

    int newer = 0;
    {
        std::lock_guard lock(vfs_.treeLock());
        // The sign tells which side is newer: positive for the local item, negative for the entry,
        // zero for no difference in time.
        newer = compareLocalWithEntry(changed, *entry, true);
        ItemStatus status;
        // Equal times do not prove equal content. With the entry at second 1000 and size 10, a
        // local file at second 1000 with size 12 is taken as the newer one.
        if (newer == 0 && entry->type == kFileEntry && statusOf(changed, status, Links::kFollowed) &&
            status.kind == ItemKind::kFile && status.size != entry->size) {
            newer = 1;  // changed within the second the entry has: only this side can have changed
        }
    }
    if (newer != 0) modifyFromLocal(changed, treePath, newer < 0);
}

// Deletes in the cloud only after ruling out other explanations: the item is back, the root is
// gone, a cloud change rewrote it, another spelling owns the entry, or a file with another
// spelling remains to take the entry over.
void MirrorVFS::handleDeletion(const std::filesystem::path& changed, const std::string& treePath) {
    ItemStatus status;
    if (statusOf(changed, status, Links::kTakenAsThemselves)) {  // there again
        const ActivityScope activity;
        handleChange(changed, treePath);
        return;
    }
    // If the whole folder vanished, its files are reported as deleted too. Stopping here keeps
    // them in the cloud.
    if (!rootUsable(false)) return;  // before the tree lock: it posts a message
    std::lock_guard lock(vfs_.treeLock());
    // A cloud change may have written it again meanwhile (its own event follows).
    if (statusOf(changed, status, Links::kTakenAsThemselves)) return;
    const VFSEntryPtr entry = vfs_.getEntry(treePath);
    if (!entry) return;
    if (entry->name != changed.filename().native()) return;  // another spelling holds the entry
    // If "Report.txt" is gone but "report.txt" is still here, the entry passes to the remaining
    // item by a rename instead of being deleted.
    const std::string other = otherLocalSpelling(changed.parent_path(), entry->name);
    if (!other.empty()) {
        const PathParts parts(treePath);
        vfs_.renameEntry(treePath, childPath(parts.dir(), other));
        return;
    }
    // The records are found by walking the tree's entries, so this has to run before syncDelete()
    // takes the folder out of the tree.
    if (entry->type == kDirectoryEntry) removeTreeRecords(treePath);
    vfs_.syncDelete(treePath);
    removeUuidElkEntry(changed);
}

std::string MirrorVFS::otherLocalSpelling(const std::filesystem::path& folder, const std::string& name) {
    std::error_code error;
    for (std::filesystem::directory_iterator item(folder, error), end; !error && item != end;
         item.increment(error)) {
        const std::string candidate = item->path().filename().native();
        if (candidate != name && vfsPathEquals(candidate, name)) return candidate;
    }
    return {};
}

// Returns the reason a move is not possible, or null if it may go ahead. requestMove() asks first
// to refuse early, and moveFolder() asks again because the disk may have changed before the thread
// gets to it.
const char* MirrorVFS::moveRefusal(const std::filesystem::path& target) const {
    const std::filesystem::path root = localPath();
    std::error_code error;
    ItemStatus status;
    if (stopRequested_.load()) return "the mirror has stopped";
    if (!target.is_absolute()) return "it is no absolute path";
    // The plain comparison catches a target written below the root; the canonical one also catches
    // a target that leads there through symbolic links.
    if (isAtOrBelow(target, root) || isAtOrBelow(std::filesystem::weakly_canonical(target, error),
                                                 std::filesystem::weakly_canonical(root, error))) {
        return "it lies in the folder";
    }
    if (statusOf(target, status, Links::kTakenAsThemselves)) return "it exists";
    return nullptr;
}

// While the watcher runs, the move is handed to the mirror's thread, so that events and the move
// do not overlap. Otherwise it is carried out here on the caller's thread.
void MirrorVFS::requestMove(const std::string& path) {
    const std::filesystem::path target = std::filesystem::path(path).lexically_normal();
    if (const char* refusal = moveRefusal(target)) {
        logWarning(LogCategory::Mirror)
            << "The mirrored folder \"" << localPath().native() << "\" is not moved to \""
            << escapedForLog(path) << "\": " << refusal;
        return;
    }
    {
        std::lock_guard lock(watcherMutex_);
        if (watching_) {
            watcher_->ignorePath(target.native());  // carried out by the mirror's thread
            return;
        }
    }
    moveFolder(target);
}

void MirrorVFS::moveFolder(const std::filesystem::path& target) {
    const std::filesystem::path root = localPath();
    if (const char* refusal = moveRefusal(target)) {
        logWarning(LogCategory::Mirror)
            << "The mirrored folder \"" << root.native() << "\" is not moved to \""
            << escapedForLog(target.native()) << "\": " << refusal;
        return;
    }
    std::error_code error;
    // The error is not examined, because a parent that could not be created makes the rename below
    // fail, and that is logged.
    std::filesystem::create_directories(target.parent_path(), error);
    // Something may appear at the target after the check above; a rename that does not replace
    // fails then instead of overwriting it.
    if (!renameWithoutReplacing(root, target)) {
        logWarning(LogCategory::Mirror)
            << "The mirrored folder \"" << root.native() << "\" cannot be moved to \"" << target.native()
            << "\": " << systemErrorText(errno);
        return;
    }
    // Must come before localPath_ changes, since rebindRecords() takes localPath() as the old
    // root.
    rebindRecords(target);
    std::lock_guard lock(pathMutex_);
    localPath_ = target;
}

// Brings a cloud entry to the local path. Folders are created if absent. A file still as its
// record has it is overwritten without comparing times; otherwise the times decide, and a local
// file that is newer or equally old stays.
void MirrorVFS::writeRemoteChange(const VFSEntryPtr& entry, const std::filesystem::path& path) {
    const ActivityScope activity;
    // Comes first, so that a folder moved in the cloud is already renamed into place before a new
    // one would be created at that path.
    settleQueuedRemovals(*entry, path);
    const std::unique_ptr<LocalTarget> target = LocalTarget::resolve(localPath(), path, true);
    if (!target) return;
    if (entry->type == kDirectoryEntry) {
        makeFolderAt(target->folder(), target->name());  // a present folder stays as it is
        return;
    }
    ItemStatus status;
    if (statusAt(target->folder(), target->name(), status, Links::kTakenAsThemselves)) {
        if (status.kind == ItemKind::kFolder) {
            logWarning(LogCategory::Mirror)
                << "The file \"" << escapedForLog(path.native())
                << "\" from the cloud is not written: a local folder has its name";
            return;
        }
        SyncRecord record;
        const bool unchanged =
            readUuidElkEntry(path, record) && localFileMatchesRecord(target->viaDescriptor(), record);
        if (!unchanged) {
            const int newer = compareLocalWithEntry(target->viaDescriptor(), *entry, true);
            // Equal times count as the same version: only the record is written and nothing is
            // downloaded.
            if (newer == 0) saveEntryRecord(path, *entry);
            if (newer > 0) {
                logInfo(LogCategory::Mirror) << "The local file \"" << escapedForLog(path.native())
                                             << "\" changed after the cloud's copy; it is kept";
            }
            if (newer >= 0) return;
        }
    }
    // An empty file has no content to fetch, so it skips the download and is created directly.
    if (entry->size != 0) {
        // The record is written last, once content and times are in place. A failed download
        // leaves it as it was.
        if (downloadToLocal(path, entry)) saveEntryRecord(path, *entry);
        return;
    }
    FileDescriptor file(openBeneath(target->folder(), target->name(), OpenFor::kNewEmptyFile));
    if (file.get() < 0) {
        logWarning(LogCategory::Mirror) << "The empty file \"" << escapedForLog(path.native())
                                        << "\" cannot be created: " << systemErrorText(errno);
        return;
    }
    file.close();
    setLocalFileTimes(path, *entry);
}

bool MirrorVFS::downloadToLocal(const std::filesystem::path& path, const VFSEntryPtr& entry) {
    const std::unique_ptr<LocalTarget> target = LocalTarget::resolve(localPath(), path, false);
    if (!target) return false;
    if (!vfs_.writeLocalCopy(entry, hexEncode(entry->keypair.blockId), hexEncode(entry->keypair.key),
                             target->viaDescriptor())) {
        return false;
    }
    setLocalFileTimes(path, *entry);
    return true;
}

void MirrorVFS::setLocalFileTimes(const std::filesystem::path& path, const VFSEntry& entry) {
    const std::unique_ptr<LocalTarget> target = LocalTarget::resolve(localPath(), path, false);
    if (!target) return;
    const FileDescriptor file(openBeneath(target->folder(), target->name(), OpenFor::kReading));
    ItemStatus status;
    // Checking and setting both go through one open descriptor, so the times land on the very file
    // that was checked, even if the name is given to another item meanwhile.
    if (file.get() < 0 || !statusOfDescriptor(file.get(), status) || status.kind != ItemKind::kFile) return;
    setTimesOfDescriptor(file.get(), seconds32(entry.atime), seconds32(entry.mtime));
}

// A folder's removal is only queued, under its uuid, because the same merge may bring the folder
// back at another path. Files, and paths without an entry, are removed at once.
void MirrorVFS::removeLocalCopy(const std::filesystem::path& path, const VFSEntryPtr& entry) {
    if (entry && entry->type == kDirectoryEntry) {
        std::lock_guard lock(removalMutex_);
        removals_.push_back({path, entry->uuid, false});
        return;
    }
    removeNow(path);
}

// Marks the queued removals as final: no later write can claim them as moves. They run on the
// mirror's thread if it is consuming, otherwise right here.
void MirrorVFS::remoteMergeEnded() {
    std::lock_guard tree(vfs_.treeLock());
    {
        std::lock_guard lock(removalMutex_);
        if (removals_.empty()) return;
        for (QueuedRemoval& removal : removals_) removal.mergeEnded = true;
        if (consuming_) {
            watcher_->wakeConsumer();
            return;
        }
    }
    runEndedRemovals(false);
}

void MirrorVFS::runEndedRemovals(bool stoppable) {
    // The tree lock is taken anew for each removal, so on the mirror's thread other work can get
    // in between and a stop takes effect after the current one.
    while (!stoppable || !(stopRequested_.load() || isShuttingDown())) {
        std::lock_guard tree(vfs_.treeLock());
        QueuedRemoval removal;
        {
            std::lock_guard lock(removalMutex_);
            // New removals join at the back and a merge's end marks all present ones, so the first
            // unmarked entry means that no marked one follows.
            if (removals_.empty() || !removals_.front().mergeEnded) return;
            removal = std::move(removals_.front());
            removals_.pop_front();
        }
        removeNow(removal.path);
    }
}

// Called before a cloud write to decide which queued folder removals were really moves. Those
// whose uuid matches the written folder or one above it become local renames; those that contain
// the written path run now.
void MirrorVFS::settleQueuedRemovals(const VFSEntry& entry, const std::filesystem::path& path) {
    {
        std::lock_guard lock(removalMutex_);
        if (removals_.empty()) return;
    }
    // The folders this write may claim, innermost first: its own, then those above it, known by
    // the uuids their entries have (the moved folder's own entry may not be filed yet).
    std::vector<std::pair<std::string, std::filesystem::path>> claims;
    if (entry.type == kDirectoryEntry) claims.emplace_back(entry.uuid, path);
    std::vector<std::string> components;
    if (componentsBelow(localPath(), path, components, false)) {
        std::string uuid = entry.parentUUID;
        std::filesystem::path folder = path.parent_path();
        // For root/a/b/f.txt the components are a, b, f.txt, so depth runs from 2 to 1 and claims
        // root/a/b, then root/a, but not the root. It stops early where the tree has no entry or
        // another uuid at that level.
        for (std::size_t depth = components.size() - 1; depth > 0 && !uuid.empty(); --depth) {
            claims.emplace_back(uuid, folder);
            std::string treeFolder;
            for (std::size_t index = 0; index < depth; ++index) treeFolder += "/" + components[index];
            const VFSEntryPtr above = vfs_.getEntry(treeFolder);
            if (!above || above->uuid != uuid) break;
            uuid = above->parentUUID;
            folder = folder.parent_path();
        }
    }
    // Walks from the outermost folder inwards, so that a parent is in place before a folder is
    // moved into it.
    for (auto claim = claims.rbegin(); claim != claims.rend(); ++claim) {
        if (claim->first.empty()) continue;
        std::filesystem::path from;
        {
            std::lock_guard lock(removalMutex_);
            const auto queued =
                std::find_if(removals_.begin(), removals_.end(), [&](const QueuedRemoval& removal) {
                    // Removals whose merge has ended are not matched, as a folder that returns in
                    // a later merge is no move.
                    return !removal.mergeEnded && removal.uuid == claim->first;
                });
            if (queued == removals_.end()) continue;
            from = std::move(queued->path);
            removals_.erase(queued);
        }
        moveLocalFolder(from, claim->second);
    }
    // A removal this write lands in runs before it.
    std::vector<std::filesystem::path> first;
    {
        std::lock_guard lock(removalMutex_);
        for (auto queued = removals_.begin(); queued != removals_.end();) {
            if (isAtOrBelow(path, queued->path)) {
                first.push_back(std::move(queued->path));
                queued = removals_.erase(queued);
            } else {
                ++queued;
            }
        }
    }
    // Left in the queue, such a removal would run after the write and could take the new file with
    // it, since that file would match its fresh record. The removals run with removalMutex_
    // released.
    for (const std::filesystem::path& removal : first) removeNow(removal);
}

void MirrorVFS::moveLocalCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    const ActivityScope activity;
    moveLocalFolder(from, to, true);
}

void MirrorVFS::moveLocalFolder(const std::filesystem::path& from, const std::filesystem::path& to,
                                bool anyItem) {
    const std::filesystem::path root = localPath();
    const std::unique_ptr<LocalTarget> source = LocalTarget::resolve(root, from, false);
    ItemStatus status;
    // Nothing to do if the source is absent. Without anyItem only a folder is moved, so a file
    // that now has the folder's old name stays.
    if (!source || !statusAt(source->folder(), source->name(), status, Links::kTakenAsThemselves) ||
        !(anyItem || status.kind == ItemKind::kFolder))
        return;
    const std::unique_ptr<LocalTarget> target = LocalTarget::resolve(root, to, true);
    if (!target) {
        logWarning(LogCategory::Mirror)
            << "The local folder \"" << escapedForLog(from.native())
            << "\" moved in the cloud stays where it is: its new path cannot be used here";
        return;
    }
    if (!renameWithoutReplacing(source->folder(), source->name(), target->folder(), target->name())) {
        logWarning(LogCategory::Mirror)
            << "The local folder \"" << escapedForLog(from.native())
            << "\" moved in the cloud stays where it is: it cannot be renamed to \""
            << escapedForLog(to.native()) << "\": " << systemErrorText(errno);
        return;
    }
    // Records are kept per path, so they must follow the rename, or the unchanged files would look
    // changed here. The item's own record goes first, then those of the entries the tree has under
    // the new path.
    moveUuidElkEntry(from, to, vfs_.folderUuid());
    moveTreeRecords(target->treePath(), from, to);
}

// Deletes what is unchanged and then drops the records of the item and of the entries the tree has
// below it, also where a changed file was kept on disk.
void MirrorVFS::removeNow(const std::filesystem::path& path) {
    const ActivityScope activity;
    const std::unique_ptr<LocalTarget> target = LocalTarget::resolve(localPath(), path, false);
    if (target) {
        removeUnchanged(*target, path);
        removeTreeRecords(target->treePath());
    }
    removeUuidElkEntry(path);
}

// Returns true if the item is gone afterwards, including when it was not there to begin with. A
// file without a matching record is kept, and a folder holding such a file stays with it.
bool MirrorVFS::removeUnchanged(const LocalTarget& target, const std::filesystem::path& path) {
    ItemStatus status;
    if (!statusAt(target.folder(), target.name(), status, Links::kTakenAsThemselves)) return true;
    if (status.kind == ItemKind::kFolder) {
        const FileDescriptor folder(openBeneath(target.folder(), target.name(), OpenFor::kListing));
        if (folder.get() >= 0) removeFolderContent(folder.get(), path, 0);
        return removeAt(target.folder(), target.name(), RemoveKind::kEmptyFolder);  // only when emptied
    }
    SyncRecord record;
    if (readUuidElkEntry(path, record) && localFileMatchesRecord(target.viaDescriptor(), record)) {
        return removeAt(target.folder(), target.name(), RemoveKind::kNonFolder);
    }
    logInfo(LogCategory::Mirror) << "The local file \"" << escapedForLog(path.native())
                                 << "\" deleted in the cloud changed here; it is kept";
    return false;
}

// Works through the folder's open descriptor and the names in it, so it stays in the folder that
// was opened even if a path above is renamed. Subfolders are emptied first and removed only if
// nothing remained.
void MirrorVFS::removeFolderContent(int folder, const std::filesystem::path& path, int depth) {
    std::vector<std::string> names;
    listFolder(folder, names);  // what cannot be listed stays
    for (const std::string& name : names) {
        const std::filesystem::path child = joinPath(path, name);
        ItemStatus status;
        if (!statusAt(folder, name, status, Links::kTakenAsThemselves)) continue;
        if (status.kind == ItemKind::kFolder) {
            // The removed folder's own content has depth 0, so folders found at depth 256 are not
            // entered. They stay, and so do the folders around them, which are then not empty.
            if (depth >= kMaxRemovalDepth) continue;
            const FileDescriptor inner(openBeneath(folder, name, OpenFor::kListing));
            if (inner.get() < 0) continue;
            removeFolderContent(inner.get(), child, depth + 1);
            if (removeAt(folder, name, RemoveKind::kEmptyFolder)) removeUuidElkEntry(child);
            continue;
        }
        SyncRecord record;
        if (readUuidElkEntry(child, record) && localFileMatchesRecord(descriptorPath(folder, name), record)) {
            removeAt(folder, name, RemoveKind::kNonFolder);
            removeUuidElkEntry(child);
        } else {
            logInfo(LogCategory::Mirror) << "The local file \"" << escapedForLog(child.native())
                                         << "\" in a folder deleted in the cloud changed here; it is kept";
        }
    }
}

// Drops the records of everything the tree lists below treeDir, going down into subfolders. The
// record of treeDir itself is left to the caller.
void MirrorVFS::removeTreeRecords(const std::string& treeDir) {
    std::lock_guard lock(vfs_.treeLock());
    const auto directory = vfs_.directories().find(VfsKeyProbe(treeDir));
    if (directory == vfs_.directories().end()) return;
    const std::filesystem::path root = localPath();
    for (const auto& [name, entry] : directory->second) {
        const std::string child = childPath(treeDir, name.spelling());
        removeUuidElkEntry(joinPath(root, child));
        if (entry && entry->type == kDirectoryEntry) removeTreeRecords(child);
    }
}

void MirrorVFS::saveEntryRecord(const std::filesystem::path& path, const VFSEntry& entry) {
    saveUuidElkEntry(path, entry, vfs_.folderUuid());
}

bool MirrorVFS::readUuidElkEntry(const std::filesystem::path& path, SyncRecord& record) {
    return nimbora::readUuidElkEntry(path, vfs_.folderUuid(), record);
}

void MirrorVFS::removeUuidElkEntry(const std::filesystem::path& path) {
    nimbora::removeUuidElkEntry(path, vfs_.folderUuid());
}

void MirrorVFS::rebindRecords(const std::filesystem::path& newRoot) {
    moveTreeRecords("/", localPath(), newRoot);
}

// Re-keys the records below treeDir from one local path to another; the files themselves are not
// touched. With from /old and to /new, the entry "docs" moves its record from /old/docs to
// /new/docs, then the call for "/docs" does the same for /old/docs/a.txt.
void MirrorVFS::moveTreeRecords(const std::string& treeDir, const std::filesystem::path& from,
                                const std::filesystem::path& to) {
    std::lock_guard lock(vfs_.treeLock());
    const auto directory = vfs_.directories().find(VfsKeyProbe(treeDir));
    if (directory == vfs_.directories().end()) return;
    const std::string folderUuid = vfs_.folderUuid();
    for (const auto& [name, entry] : directory->second) {
        // An entry with an empty spelling names no child, so it has no path of its own to move
        // here.
        if (!entry || name.spelling().empty()) continue;
        const std::filesystem::path before = joinPath(from, entry->name);
        const std::filesystem::path after = joinPath(to, entry->name);
        moveUuidElkEntry(before, after, folderUuid);
        if (entry->type == kDirectoryEntry)
            moveTreeRecords(childPath(treeDir, name.spelling()), before, after);
    }
}

}  // namespace nimbora
