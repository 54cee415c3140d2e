#include "core/cloudify/CloudifyWalker.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/cloudify/CloudifyStatus.h"
#include "core/cloudify/VirtualizeQueue.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/DirectoryWalker.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/transfer/VirtualizeFileData.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/LocalItems.h"
#include "core/vfs/MirrorRecords.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

constexpr std::int32_t kWalkSyncFolderType = 4;
constexpr std::int32_t kWalkBackupFolderType = 5;
constexpr std::uint16_t kWalkRootPermissions = 0777;

// Folder key (case ignored, as in the tree) to the entry of every folder this walk entered.
using WalkFolders = std::unordered_map<VfsKey, VFSEntryPtr, VfsKeyHash, VfsKeyEqual>;

// One walk of one cloudify job. Private to the walker's thread; the tree is reached under its lock.
class CloudifyWalk {
  public:
    CloudifyWalk(std::filesystem::path startPath, std::shared_ptr<VirtualFilesystem> folder,
                 std::shared_ptr<DoneQueueRegistration> doneQueue,
                 std::shared_ptr<WorkItemCounterShutdownRegistration> counter, std::int32_t folderType,
                 std::shared_ptr<CloudifyWalkOutcome> outcome)
        : startPath_(std::move(startPath)),
          folder_(std::move(folder)),
          doneQueue_(std::move(doneQueue)),
          counter_(std::move(counter)),
          folderType_(folderType),
          uuid_(folder_->folderUuid()),
          outcome_(outcome ? std::move(outcome) : std::make_shared<CloudifyWalkOutcome>()) {}

    void run();

  private:
    // What a walked path is, read without following a final link and following it.
    struct PathKind {
        std::filesystem::file_status own;
        std::filesystem::file_status followed;
    };

    bool paused() const { return folder_->getCloudifyState() == CurrentCloudifyState::Paused; }
    // Waits while the folder is paused; true when the walk must stop (cancelled, or the core stops).
    bool waitWhilePaused() const;
    void storeRootEntry();
    void walkStartFile(std::uint64_t size);
    // Visits the walker's current entry; excludes a folder that must not be descended before the
    // walker moves on.
    void visit(DirectoryWalker& walker);
    // Files `entry` under the folder key and its name, replacing an entry of the same key (the
    // tree ignores case); a replaced entry no longer counts toward the parent folder.
    void storeEntry(const std::string& directory, const VFSEntryPtr& entry, const VFSEntryPtr& parent);
    void countFile(const std::string& directory, const std::filesystem::path& path, const VFSEntryPtr& entry,
                   const VFSEntryPtr& parent, std::uint64_t size);
    void queueItem(std::int32_t kind, VFSEntryPtr entry, std::string directory, std::filesystem::path path);
    void post(int message) { postCloudifyProgress(uuid_, message, progress_); }
    // Counts each folder whose contents the walk could not read in full as left out.
    void countUnlistedFolders(const DirectoryWalker& walker);
    void tail();

    const std::filesystem::path startPath_;
    const std::shared_ptr<VirtualFilesystem> folder_;
    const std::shared_ptr<DoneQueueRegistration> doneQueue_;
    const std::shared_ptr<WorkItemCounterShutdownRegistration> counter_;
    const std::int32_t folderType_;
    const std::string uuid_;
    const std::shared_ptr<CloudifyWalkOutcome> outcome_;
    ProgressValues progress_;
    std::uint64_t queuedTotal_ = 0;
    WalkFolders folders_;
};

// Times of an entry from its local path: the target's for a link that can be followed, else the
// path's own (a link to nothing keeps a time of its own rather than none).
void setWalkedEntryTimes(const std::filesystem::path& path, const VFSEntryPtr& entry) {
    struct stat own {};
    if (!setEntryTimesFromFile(path, entry, false) && ::lstat(path.c_str(), &own) == 0) {
        setEntryTimes(*entry, own.st_mtim.tv_sec, false);
    }
}

// The folder key of a walked path: its parent relative to the walk base, "/" at the top.
std::string folderKeyOf(const std::filesystem::path& path, const std::filesystem::path& base) {
    std::string parent = toNarrowString(path.parent_path());
    const std::string baseText = toNarrowString(base);
    parent.erase(0, std::min(parent.size(), baseText.size()));
    if (parent.empty() || parent.front() != '/') parent.insert(0, "/");
    return parent;
}

bool CloudifyWalk::waitWhilePaused() const {
    { std::lock_guard wait(folder_->treeLock()); }
    const std::shared_ptr<CurrentCloudifyState> state = folder_->getCloudifyStateRegistration()->get();
    state->waitWhile(CurrentCloudifyState::Paused);
    return isShuttingDown() || state->get() == CurrentCloudifyState::Cancelled;
}

void CloudifyWalk::storeRootEntry() {
    auto root = std::make_shared<VFSEntry>();
    root->type = kDirectoryEntry;
    root->permissions = kWalkRootPermissions;  // its times are the current second, as made
    std::lock_guard lock(folder_->treeLock());
    folder_->directories()[VfsKey("/")].insert_or_assign(VfsKey(""), std::move(root));
}

void CloudifyWalk::storeEntry(const std::string& directory, const VFSEntryPtr& entry,
                              const VFSEntryPtr& parent) {
    VFSNameMap& names = folder_->directories()[VfsKey(directory)];
    const auto found = names.find(VfsKey(entry->name));
    if (found != names.end()) {
        const VFSEntryPtr& replaced = found->second;
        logWarning(LogCategory::Cloudify) << "Cloudify " << uuid_ << ": \"" << escapedForLog(entry->name)
                                          << "\" replaces \"" << escapedForLog(replaced->name) << "\" in "
                                          << escapedForLog(directory) << " (the names differ only in case)";
        if (parent && replaced->type == kFileEntry) parent->size -= replaced->size;
        if (parent && replaced->type == kDirectoryEntry) parent->nlink -= 1;
        // Erased first, so the key takes the spelling of the entry that stays.
        names.erase(found);
    }
    names.emplace(VfsKey(entry->name), entry);
}

void CloudifyWalk::queueItem(std::int32_t kind, VFSEntryPtr entry, std::string directory,
                             std::filesystem::path path) {
    auto item = std::make_shared<VirtualizeFileData>();
    item->kind = kind;
    item->entry = std::move(entry);
    item->doneQueue = doneQueue_;
    item->filesystem = folder_;
    item->directory = std::move(directory);
    item->path = std::move(path);
    if (counter_) item->counterRegistration = std::make_shared<WorkItemCounterRegistration>(counter_->get());
    if (kind != VirtualizeFileData::kFile) {
        queueVirtualizeFile(uuid_, std::move(item));
        return;
    }
    // Counted before the push, so the job never sees a result of a file it does not count yet.
    incrementPendingItems(uuid_);
    if (!queueVirtualizeFile(uuid_, std::move(item))) decrementPendingItems(uuid_);
}

void CloudifyWalk::countFile(const std::string& directory, const std::filesystem::path& path,
                             const VFSEntryPtr& entry, const VFSEntryPtr& parent, std::uint64_t size) {
    queuedTotal_ += size;
    progress_["queuedBytes"] = std::to_string(queuedTotal_);
    if (!paused()) post(kCloudifyProgress);
    {
        std::lock_guard lock(folder_->treeLock());
        entry->type = kFileEntry;
        entry->size = size;
        entry->nlink = 1;
        if (parent) parent->size += size;
    }
    if (size != 0) queueItem(VirtualizeFileData::kFile, entry, directory, path);
}

void CloudifyWalk::walkStartFile(std::uint64_t size) {
    queuedTotal_ = size;
    progress_["queuedBytes"] = std::to_string(size);
    if (!paused()) post(kCloudifyProgress);
    auto entry = std::make_shared<VFSEntry>();
    entry->name = toNarrowString(startPath_.filename());
    setWalkedEntryTimes(startPath_, entry);
    entry->type = kFileEntry;
    entry->size = size;
    entry->nlink = 1;
    {
        std::lock_guard lock(folder_->treeLock());
        storeEntry("/", entry, nullptr);
    }
    // Queued whatever its size: the file is the whole folder.
    queueItem(VirtualizeFileData::kFile, entry, "/", startPath_);
}

void CloudifyWalk::visit(DirectoryWalker& walker) {
    const std::filesystem::path path = walker.currentPath();
    std::error_code error;
    PathKind kind{std::filesystem::symlink_status(path, error), {}};
    if (error || !std::filesystem::exists(kind.own)) return;  // gone since it was listed
    kind.followed = std::filesystem::status(path, error);     // a loop or no access: not a file or folder
    const bool folder =
        std::filesystem::is_directory(kind.followed) && !std::filesystem::is_symlink(kind.own);

    const std::string name = toNarrowString(path.filename());
    if (!isValidEntryName(name)) {
        if (folder) walker.excludeDirectory(path);
        ++outcome_->leftOut;
        logWarning(LogCategory::Cloudify)
            << "Cloudify " << uuid_ << ": \"" << escapedForLog(toNarrowString(path)) << "\" is left out"
            << (folder ? " with everything below it" : "") << ": its name cannot be stored";
        return;
    }
    const bool skippedFolder = folder && shouldSkipPath(toNarrowString(path));
    if (skippedFolder) walker.excludeDirectory(path);

    const std::string directory = folderKeyOf(path, walker.rootFolder());
    const auto parentFound = folders_.find(VfsKey(directory));
    const VFSEntryPtr parent = parentFound == folders_.end() ? nullptr : parentFound->second;

    auto entry = std::make_shared<VFSEntry>();
    entry->name = name;
    setWalkedEntryTimes(path, entry);
    // The record of a mirrored folder describes the entry as first stored: a file of size 0 (so
    // a regular file that is not empty gets none).
    const VFSEntryPtr recorded =
        folderType_ == kWalkSyncFolderType || folderType_ == kWalkBackupFolderType ? entry->copy() : nullptr;
    {
        std::lock_guard lock(folder_->treeLock());
        storeEntry(directory, entry, parent);
    }
    if (recorded) saveUuidElkEntry(path, *recorded, uuid_);

    if (std::filesystem::is_regular_file(kind.followed)) {
        std::uintmax_t size = std::filesystem::file_size(path, error);
        if (error) size = 0;
        countFile(directory, path, entry, parent, size);
    } else if (std::filesystem::is_symlink(kind.own)) {
        const std::filesystem::path target = std::filesystem::read_symlink(path, error);
        if (error) {
            logWarning(LogCategory::Cloudify)
                << "Cloudify " << uuid_ << ": the link \"" << escapedForLog(toNarrowString(path))
                << "\" cannot be read: " << error.message();
        }
        std::lock_guard lock(folder_->treeLock());
        entry->type = kLinkEntry;
        entry->size = 0;
        entry->symlinktarget = toNarrowString(target);
        // Followed from the link's own folder, so a relative target counts as the system reads it.
        entry->nlink = std::filesystem::is_directory(kind.followed) ? 2 : 1;
    } else if (folder && !skippedFolder) {
        const std::string contents = toNarrowString(joinPath(toWidePath(directory), path.filename()));
        std::lock_guard lock(folder_->treeLock());
        entry->type = kDirectoryEntry;
        entry->nlink = 2;
        folders_.insert_or_assign(VfsKey(contents), entry);
        if (parent) parent->nlink += 1;
    }
    // Anything else (a folder left out, a FIFO, a socket, a device) stays a file of size 0 that
    // is never queued or opened.
}

void CloudifyWalk::countUnlistedFolders(const DirectoryWalker& walker) {
    for (const DirectoryWalker::UnlistedFolder& folder : walker.unlistedFolders()) {
        ++outcome_->leftOut;
        logWarning(LogCategory::Cloudify)
            << "Cloudify " << uuid_ << ": what \"" << escapedForLog(toNarrowString(folder.path))
            << "\" holds is left out: it cannot be listed (" << folder.reason << ")";
    }
}

void CloudifyWalk::tail() {
    progress_["totalBytes"] = std::to_string(queuedTotal_);
    post(paused() ? kCloudifyPaused : kCloudifyProgress);
    clearCloudifyScanning(uuid_);
    queueItem(kEndOfWalk, std::make_shared<VFSEntry>(), {}, {});
}

void CloudifyWalk::run() {
    // The job set the state running before it started this thread; it is not set again here, so
    // a pause or cancel that came first is kept.
    setCloudifyScanning(uuid_);
    storeRootEntry();
    progress_ = {
        {"uuid", uuid_}, {"startPath", toNarrowString(startPath_)}, {"sentBytes", "0"}, {"totalBytes", "0"}};
    post(kCloudifyStarting);
    post(kCloudifyScanning);
    progress_.erase("sentBytes");

    std::error_code error;
    const std::filesystem::file_status start = std::filesystem::status(startPath_, error);
    if (std::filesystem::is_regular_file(start)) {
        std::uintmax_t size = std::filesystem::file_size(startPath_, error);
        walkStartFile(error ? 0 : size);
        tail();
        return;
    }
    std::unique_ptr<DirectoryWalker> walker;
    try {
        walker = std::make_unique<DirectoryWalker>(startPath_, true);
    } catch (const std::exception& e) {
        logWarning(LogCategory::Cloudify)
            << "Cloudify " << uuid_ << ": \"" << escapedForLog(toNarrowString(startPath_))
            << "\" cannot be listed: " << e.what();
        outcome_->startUnreadable = true;
        tail();
        return;
    }
    try {
        walker->excludeDirectory(cacheDataPath(""));
        walker->excludeDirectory(appSupportPath(""));
        while (walker->hasMore()) {
            if (waitWhilePaused()) return;  // stopped: nothing more is posted or queued
            visit(*walker);
            walker->increment();
        }
    } catch (const std::exception& e) {
        // What the walk had not reached is missing from the folder.
        ++outcome_->leftOut;
        logWarning(LogCategory::Cloudify)
            << "Cloudify " << uuid_ << ": the walk of \"" << escapedForLog(toNarrowString(startPath_))
            << "\" ended early: " << e.what();
    }
    countUnlistedFolders(*walker);
    tail();
}

}  // namespace

void cloudifyScanThread(std::filesystem::path startPath, std::shared_ptr<VirtualFilesystem> folder,
                        std::shared_ptr<DoneQueueRegistration> doneQueue,
                        std::shared_ptr<WorkItemCounterShutdownRegistration> counter, std::int32_t folderType,
                        std::shared_ptr<CloudifyWalkOutcome> outcome) {
    const RunningWorkerScope counted("Cloudify: " + toNarrowString(startPath));
    CloudifyWalk(std::move(startPath), std::move(folder), std::move(doneQueue), std::move(counter),
                 folderType, std::move(outcome))
        .run();
}

}  // namespace nimbora
