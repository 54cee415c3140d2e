// The cloudify job: sets the new folder up, starts its walker, turns the upload workers' results
// into progress messages, and ends the folder as cloudified or stopped.
//
// Lock rule: the folder's tree lock is held for tree work alone (the root entry, an entry
// removal, emptying the tree); the store's calls, the upload of the manifest and the
// configuration, the broadcast and every message come after it is released.
#include "core/cloudify/CloudifyJob.h"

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
// The number of links the system follows in one path before it gives up (ELOOP).
constexpr int kJobMaxLinkDepth = 40;
constexpr std::uint16_t kJobRootPermissions = 0777;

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

// A file came back without its upload: its entry leaves the tree, unless the entry's place now
// holds another entry (names that differ only in letter case share one place), which stays.
void removeUnuploadedEntry(VirtualFilesystem& tree, const VirtualizeFileData& item) {
    const std::string entryPath = toNarrowString(joinPath(item.directory, item.entry->name));
    std::string survivor;
    {
        std::lock_guard lock(tree.treeLock());
        const VFSEntryPtr current = tree.getEntry(entryPath);
        if (current == item.entry) {
            tree.deleteEntry(entryPath, false, false);
            return;
        }
        if (current) survivor = current->name;
    }
    if (!survivor.empty()) {
        logWarning() << "Cloudify: \"" << item.entry->name << "\" in \"" << item.directory
                     << "\" was not uploaded; its place in the folder holds \"" << survivor
                     << "\", which stays";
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
    CloudifyJobResult stoppedEnd();
    CloudifyJobResult successfulEnd();
    void postProgress(int message) { postCloudifyProgress(uuid_, message, progress_); }
    bool paused() const { return tree_->getCloudifyState() == CurrentCloudifyState::Paused; }

    const std::string path_;
    const bool listInAccount_;
    const std::int32_t folderType_;

    std::shared_ptr<DoneQueueRegistration> doneQueue_;
    std::shared_ptr<WorkItemCounterShutdownRegistration> counter_;
    std::shared_ptr<VirtualFilesystem> tree_;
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
    std::thread(cloudifyScanThread, widePath, tree_, doneQueue_, counter_, folderType_).detach();

    collectResults();
    counter_->get()->waitUntilZero();

    if (failedFiles_ > 0) {
        logWarning() << "Cloudify of \"" << folderPath_ << "\": " << failedFiles_
                     << (failedFiles_ == 1 ? " file was" : " files were") << " not uploaded";
    }
    if (isShuttingDown() || sawCancel_ || tree_->getCloudifyState() == CurrentCloudifyState::Cancelled) {
        return stoppedEnd();
    }
    return successfulEnd();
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

CloudifyJobResult CloudifyJobRun::successfulEnd() {
    std::lock_guard completion(jobCompletionMutex());
    tree_->setCommitNote("Created!");
    tree_->setMountPoint(tree_->getMountPointName(folderPath_));
    if (!tree_->commit()) {
        logWarning() << "Cloudify of \"" << folderPath_ << "\": the folder's manifest was not uploaded";
    }
    if (listInAccount_) {
        jobConfigStore().setFilesystemState(uuid_, FileSystemState_NotMounted);
        const std::string configuration = jobConfigStore().uploadConfig();
        jobConfigStore().broadcastListChanged(configuration);
        postProgress(kCloudifyDone);
    }
    return {0, tree_};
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
    for (int depth = 0; depth < kJobMaxLinkDepth; ++depth) {
        if (!std::filesystem::is_symlink(folder, error)) break;
        std::filesystem::path target = std::filesystem::read_symlink(folder, error);
        if (error || target.empty()) break;
        if (target.is_relative()) target = folder.parent_path() / target;
        folder = jobPathNormalForm(target);
    }
    return toNarrowString(folder);
}

CloudifyJobResult runCloudifyJob(const std::string& path, bool listInAccount, std::int32_t folderType) {
    CloudifyJobRun job(path, listInAccount, folderType);
    return job.run();
}

}  // namespace nimbora
