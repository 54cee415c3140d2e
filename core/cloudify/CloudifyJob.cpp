// The cloudify job: sets the new folder up, starts its walker, turns the upload workers' results
// into progress messages, and ends the folder as cloudified or stopped.
//
// Lock rule: the folder's tree lock is held for tree work alone (the root entry, an entry
// removal, emptying the tree); the store's calls, the upload of the manifest and the
// configuration, the broadcast and every message come after it is released. The completion lock
// is not held while a refused manifest upload waits to be sent again.
#include "core/cloudify/CloudifyJob.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/cloudify/CloudifyStatus.h"
#include "core/cloudify/CloudifyWalker.h"
#include "core/cloudify/VirtualizeQueue.h"
#include "core/cloudify/WorkItemCounter.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/FileHelpers.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TextUtils.h"
#include "core/runtime/WinLibrary.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/transfer/CurrentCloudifyState.h"
#include "core/transfer/TransferPause.h"
#include "core/transfer/VirtualizeFileData.h"
#include "core/transfer/VirtualizeFileDoneWorkQueue.h"
#include "core/vfs/LocalItems.h"
#include "core/vfs/MirrorPaths.h"
#include "core/vfs/VFSEntry.h"
#include "core/vfs/VfsKey.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

constexpr std::int32_t kJobSyncFolderType = 4;
constexpr std::int32_t kJobBackupFolderType = 5;
constexpr std::uint16_t kJobRootPermissions = 0777;
// The pause before a refused manifest upload is sent again: the uploader's between two tries of a
// block.
constexpr std::chrono::milliseconds kManifestRetryPause{1000};

ConfigStore& jobConfigStore() {
    return *SafeSingleton<ConfigStore>::instance();
}

// Makes the successful ends of concurrent jobs run one at a time.
std::mutex& jobCompletionMutex() {
    static std::mutex mutex;
    return mutex;
}

std::filesystem::path jobPathNormalForm(const std::filesystem::path& path) {
    return withoutTrailingSlash(path.lexically_normal());
}

const char* cloudifyCounterKey(std::int32_t folderType) {
    if (folderType == kJobSyncFolderType) return "SyncCloudifyCount";
    if (folderType == kJobBackupFolderType) return "BackupCloudifyCount";
    return "ZededuviCloudifyCount";
}

// The folder's cloudify state, read once no other thread holds its tree.
std::int32_t settledCloudifyState(VirtualFilesystem& tree) {
    { std::lock_guard wait(tree.treeLock()); }
    return tree.getCloudifyState();
}

// The root entry of a new folder: a directory, one link, open to all, stamped now.
VFSEntryPtr makeRootEntry() {
    auto root = std::make_shared<VFSEntry>();
    root->type = kDirectoryEntry;
    root->nlink = 1;
    root->permissions = kJobRootPermissions;
    return root;
}

// A file came back without its upload: its entry leaves the tree and its size its folder's,
// unless the entry's place now holds another entry (names that differ only in letter case share
// one place), which stays.
void removeUnuploadedEntry(VirtualFilesystem& tree, const VirtualizeFileData& item) {
    const std::string entryPath = toNarrowString(joinPath(item.directory, item.entry->name));
    std::string survivor;
    {
        std::lock_guard lock(tree.treeLock());
        const VFSEntryPtr current = tree.getEntry(entryPath);
        if (current == item.entry) {
            // The walker counts a file in its folder's size, except at the top (the root has none).
            const VFSEntryPtr folder = item.directory == "/" ? nullptr : tree.getEntry(item.directory);
            if (folder && folder->type == kDirectoryEntry)
                folder->size -= std::min(folder->size, item.entry->size);
            tree.deleteEntry(entryPath, false, false);
            return;
        }
        if (current) survivor = current->name;
    }
    if (!survivor.empty()) {
        logWarning(LogCategory::Cloudify)
            << "\"" << item.entry->name << "\" in \"" << item.directory
            << "\" was not uploaded; its place in the folder holds \"" << survivor << "\", which stays";
    }
}

class CloudifyJobRun {
  public:
    CloudifyJobRun(std::string folderPath, bool listInAccount, std::int32_t folderType)
        : path_(std::move(folderPath)), listInAccount_(listInAccount), folderType_(folderType) {}

    CloudifyJobResult run();

  private:
    void handle(const VirtualizeFileData& item);
    void collectResults();
    // The start path is neither a file nor a folder that can be listed.
    bool unreadableStart(const std::filesystem::path& widePath) const;
    CloudifyJobResult stoppedEnd();
    CloudifyJobResult unreadableEnd();
    CloudifyJobResult successfulEnd();
    // Sends the refused manifest again until the server takes it (true), the folder is removed, or
    // the core stops (false). Meanwhile the folder is kept on this computer as cloudified.
    bool uploadManifestUntilTaken();
    bool folderRemoved() const;
    void postProgress(int message) { postCloudifyProgress(uuid_, message, progress_); }
    bool paused() const { return tree_->getCloudifyState() == CurrentCloudifyState::Paused; }

    const std::string path_;
    const bool listInAccount_;
    const std::int32_t folderType_;

    std::shared_ptr<DoneQueueRegistration> doneQueue_;
    std::shared_ptr<WorkItemCounterShutdownRegistration> counter_;
    std::shared_ptr<VirtualFilesystem> tree_;
    const std::shared_ptr<CloudifyWalkOutcome> walk_ = std::make_shared<CloudifyWalkOutcome>();
    ProgressValues progress_;
    std::string uuid_;
    std::string folderPath_;  // the folder as cloudified: cloudifyJobPath of path_
    std::uint64_t sentBytes_ = 0;
    std::uint64_t failedFiles_ = 0;
    bool sawCancel_ = false;
};

CloudifyJobResult CloudifyJobRun::run() {
    GlobalShutdownRegistry* const registry = SafeSingleton<GlobalShutdownRegistry>::instance();
    doneQueue_ =
        std::make_shared<DoneQueueRegistration>(registry, std::make_shared<VirtualizeFileDoneWorkQueue>());
    const bool syncOrBackup = folderType_ == kJobSyncFolderType || folderType_ == kJobBackupFolderType;
    SafeSingleton<Analytics>::instance()->addToCounter(cloudifyCounterKey(folderType_), 1);

    tree_ = std::make_shared<VirtualFilesystem>();
    tree_->setCloudifyState(CurrentCloudifyState::Running);
    tree_->setLocalPath(path_);
    folderPath_ = cloudifyJobPath(path_);
    const std::filesystem::path widePath = toWidePath(folderPath_);
    if (widePath.empty()) return {4, nullptr};
    if (shouldSkipPath(folderPath_)) return {3, nullptr};
    if (unreadableStart(widePath)) return {kCloudifyNotAFolder, nullptr};

    {
        std::lock_guard lock(tree_->treeLock());
        tree_->directories()[VfsKey("/")][VfsKey("")] = makeRootEntry();
    }
    std::string mountPoint = folderPath_;
    if (!syncOrBackup) {
        mountPoint = tree_->getMountPointName(folderPath_);
        // A shell library is presented under the product folder by its display name.
        if (const WinLibrary library(widePath, false); library.isLibrary()) {
            mountPoint = toNarrowString(productFolderPath(wideToUtf8(library.displayName())));
        }
    }
    tree_->setMountPoint(mountPoint);
    tree_->setLocalPath(folderPath_);
    const std::string owner = jobConfigStore().getUserUuid();
    {
        std::lock_guard lock(tree_->treeLock());
        tree_->header().ownerUUID = owner;
        tree_->header().folderType = folderType_;
    }
    if (!tree_->registerFolder(tree_)) return {kCloudifyNotRegistered, nullptr};
    // Registration may have given the folder another uuid: the folder is marked by its final one.
    uuid_ = tree_->folderUuid();
    setCloudifyScanning(uuid_);

    FileSystemState state = FileSystemState_CloudifyingForShareLink;
    if (syncOrBackup) {
        state = FileSystemState_CloudifyingSyncOrBackup;
    } else if (listInAccount_) {
        state = FileSystemState_CloudifyingZededuvi;
    }
    setFilesystemStateAndNotify(uuid_, state);

    counter_ =
        std::make_shared<WorkItemCounterShutdownRegistration>(registry, std::make_shared<WorkItemCounter>());
    std::thread(cloudifyScanThread, widePath, tree_, doneQueue_, counter_, folderType_, walk_).detach();

    collectResults();
    counter_->get()->waitUntilZero();

    failedFiles_ += walk_->leftOut;
    if (failedFiles_ > 0) {
        logWarning(LogCategory::Cloudify)
            << "Cloudify of \"" << folderPath_ << "\": " << failedFiles_
            << (failedFiles_ == 1 ? " file was" : " files were") << " not uploaded";
    }
    if (isShuttingDown() || sawCancel_ || tree_->getCloudifyState() == CurrentCloudifyState::Cancelled) {
        return stoppedEnd();
    }
    if (walk_->startUnreadable) return unreadableEnd();
    return successfulEnd();
}

bool CloudifyJobRun::unreadableStart(const std::filesystem::path& widePath) const {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(widePath, error);
    if (std::filesystem::is_regular_file(status)) return false;
    if (!std::filesystem::is_directory(status)) return true;
    const std::filesystem::directory_iterator listing(widePath, error);
    return static_cast<bool>(error);
}

void CloudifyJobRun::collectResults() {
    const std::shared_ptr<VirtualizeFileDoneWorkQueue> queue = doneQueue_->get();
    while (!isShuttingDown() && (isCloudifyBusy(uuid_) || queuedVirtualizeItems(uuid_) > 0)) {
        if (settledCloudifyState(*tree_) == CurrentCloudifyState::Cancelled) {
            sawCancel_ = true;
            return;
        }
        std::shared_ptr<VirtualizeFileData> item;
        // A cancel, a pause or the core stop posts nothing here: the wait is short so that the
        // state and the core are looked at again.
        const auto popped = queue->popFor(item, kCloudifyJobPollInterval);
        if (popped == VirtualizeFileDoneWorkQueue::TimedPop::kShutDown) return;
        if (popped == VirtualizeFileDoneWorkQueue::TimedPop::kTimedOut) continue;
        handle(*item);
    }
}

void CloudifyJobRun::handle(const VirtualizeFileData& item) {
    switch (item.kind) {
        case VirtualizeFileData::kFile:
            decrementPendingItems(uuid_);
            if (item.status == VirtualizeFileData::kUploaded) break;
            // The worker logged the file by its path; the end logs the count.
            if (item.status == VirtualizeFileData::kFailed) ++failedFiles_;
            // A cancelled file comes back without its entry.
            if (item.entry) removeUnuploadedEntry(*tree_, item);
            break;
        case VirtualizeFileData::kBytesDone:
            sentBytes_ += item.byteCount;
            progress_["sentBytes"] = std::to_string(sentBytes_);
            if (!paused()) postProgress(kCloudifyProgress);
            break;
        case VirtualizeFileData::kPaused:
            postProgress(kCloudifyPaused);
            break;
        case VirtualizeFileData::kResumed:
            progress_["sentBytes"] = std::to_string(sentBytes_);
            if (!paused()) postProgress(kCloudifyProgress);
            break;
        default:  // the walker's end marker: the loop's condition is tested again
            break;
    }
}

CloudifyJobResult CloudifyJobRun::stoppedEnd() {
    tree_->forgetFolder();
    tree_->clear();
    postProgress(kCloudifyCancelled);
    return {1, nullptr};
}

// The folder vanished or became unreadable after the job's own check: it is given up as a
// stopped one is, and the request answers that the path is no folder.
CloudifyJobResult CloudifyJobRun::unreadableEnd() {
    stoppedEnd();
    return {kCloudifyNotAFolder, nullptr};
}

CloudifyJobResult CloudifyJobRun::successfulEnd() {
    bool uploaded = false;
    {
        std::lock_guard completion(jobCompletionMutex());
        tree_->setCommitNote("Created!");
        tree_->setMountPoint(tree_->getMountPointName(folderPath_));
        uploaded = tree_->commit();
    }
    if (!uploaded && !uploadManifestUntilTaken()) {
        // Removed meanwhile: given up. The core stops: the folder stays as it is, to be finished
        // when it is next opened.
        if (isShuttingDown()) return {1, nullptr};
        return stoppedEnd();
    }
    std::lock_guard completion(jobCompletionMutex());
    if (failedFiles_ > 0) progress_["failedFiles"] = std::to_string(failedFiles_);
    if (listInAccount_) {
        jobConfigStore().setFilesystemState(uuid_, FileSystemState_NotMounted);
        const std::string configuration = jobConfigStore().uploadConfig();
        jobConfigStore().broadcastListChanged(configuration);
        postProgress(kCloudifyDone);
    }
    return {failedFiles_ > 0 ? kCloudifyFilesFailed : 0, tree_};
}

bool CloudifyJobRun::uploadManifestUntilTaken() {
    logWarning(LogCategory::Cloudify)
        << "Cloudify of \"" << folderPath_
        << "\": the server did not take the folder's manifest; it is sent again until it does";
    if (listInAccount_) {
        // Stored as cloudified (its manifest is in the folder logs), so that a start before the
        // server takes the manifest finds the folder and uploads it.
        jobConfigStore().setFilesystemState(uuid_, FileSystemState_NotMounted);
        jobConfigStore().saveConfig();
    }
    const StopTest removed = [this] { return folderRemoved(); };
    for (;;) {
        if (!pauseUnlessStopped(kManifestRetryPause, removed)) return false;
        if (tree_->commit()) return true;
    }
}

bool CloudifyJobRun::folderRemoved() const {
    if (tree_->getCloudifyState() == CurrentCloudifyState::Cancelled) return true;
    FilesystemInfo record;
    if (!jobConfigStore().getFilesystem(uuid_, record)) return true;
    return record.removed || record.state == FileSystemState_Removing ||
           record.state == FileSystemState_Removed;
}

}  // namespace

std::string cloudifyJobPath(std::string_view path) {
    if (path.empty()) return {};
    std::filesystem::path folder = toWidePath(path);
    std::error_code error;
    if (!folder.is_absolute()) {
        std::filesystem::path absolute = std::filesystem::absolute(folder, error);
        if (!error) folder = std::move(absolute);
    }
    folder = jobPathNormalForm(folder);
    // Links in the parent folders too: a folder reached through a link is checked where it lies.
    // A loop of links (or any other failure) keeps the form written.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, error);
    if (!error && !resolved.empty()) folder = jobPathNormalForm(resolved);
    return toNarrowString(folder);
}

CloudifyJobResult runCloudifyJob(const std::string& path, bool listInAccount, std::int32_t folderType) {
    CloudifyJobRun job(path, listInAccount, folderType);
    return job.run();
}

}  // namespace nimbora
