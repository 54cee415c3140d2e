/*
 * Builds a cloud folder from local files and mounts it as a drive inside the test process.
 * buildFolder starts the signed-in local service if needed, uploads each file, commits the tree
 * and registers the folder in the configuration store; DriveMount then runs the blocking mount
 * call on its own thread and reports progress through atomics. The service is one shared instance
 * that lasts until stopDriveTestService, and the worker functions start and end the core's
 * transfer threads around the tests.
 */
#include "tests/support/drive/DriveTestSupport.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/blockstore/BlockResults.h"
#include "core/drive/DriveMap.h"
#include "core/drive/DriveMount.h"
#include "core/drive/WinCBFS.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/PathText.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ApiBootstrap.h"
#include "core/session/ConfigStore.h"
#include "core/session/SessionState.h"
#include "core/transfer/BlockTransfer.h"
#include "core/transfer/CurrentCloudifyState.h"
#include "core/transfer/TransferWorkers.h"
#include "core/transfer/VirtualizeFileDoneWorkQueue.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/fuse/FuseTestSupport.h"

namespace nimbora::test {
namespace {

// The member order matters: the environment is built from the running service, and on destruction
// it goes first, while the service still exists.
struct SignedIn {
    SignedIn()
        : service(std::make_unique<LocalService>()),
          environment(service->clientEnvironment(), std::vector<std::string>{"NIMBORA_PORT"}) {
        resetNetworkingForTesting();
        setSessionId("");
        account = service->seedAccount("drive@example.com", "drive password hash");
        // The account has to be seeded before this call, since the sign-in uses its email and
        // password hash.
        if (SafeSingleton<ConfigStore>::instance()->signIn(account.email, account.passwordHash, "") !=
            kSignedIn) {
            throw std::runtime_error("sign-in on the local service failed");
        }
        loginStateRegistration()->get()->setLoggedIn();
    }
    std::unique_ptr<LocalService> service;
    ScopedEnvironment environment;
    SeededAccount account;
};

// Holds the one instance in a function-local static, so it is created on demand. After a reset the
// pointer is null and the next driveTestService call builds a fresh service and signs in again.
std::unique_ptr<SignedIn>& signedIn() {
    static std::unique_ptr<SignedIn> instance;
    return instance;
}

// Takes items off the group's queue and throws them away. The size is checked before each pop, and
// a pop that yields nothing ends the loop, so an empty queue returns at once.
template <class Group>
void drain() {
    const auto queue = Group::queue();
    while (queue->size() > 0) {
        typename Group::Queue::Item item;
        if (!queue->pop(item, true)) break;
    }
}

// Files the local tree below `local` into `folder` at `path` ("/" for the root).
void addTree(VirtualFilesystem& folder, const std::filesystem::path& local, const std::string& path,
             BlockTransfer& transfer) {
    for (const std::filesystem::directory_entry& item : std::filesystem::directory_iterator(local)) {
        // The root becomes an empty prefix to avoid a double slash: "/" and "a" give "/a", while
        // "/a" and "b" give "/a/b".
        const std::string child = (path == "/" ? "" : path) + "/" + toNarrowString(item.path().filename());
        auto entry = std::make_shared<VFSEntry>();
        if (item.is_directory()) {
            entry->type = kDirectoryEntry;
            // The folder's entry is created before the recursion, so its children find their
            // parent in the tree.
            folder.createEntry(child, 0755, entry);
            addTree(folder, item.path(), child, transfer);
            continue;
        }
        const std::unique_ptr<VirtualizeResult> result =
            transfer.virtualizeFile(toNarrowString(item.path()), nullptr, nullptr);
        if (!result) throw std::runtime_error("cannot upload " + item.path().string());
        entry->type = kFileEntry;
        entry->keypair = result->contentKeypair;
        // From here on the entry that createEntry returned is the one to fill in. The lock is
        // taken after that call and released at the end of each round, so no upload runs while it
        // is held.
        entry = folder.createEntry(child, 0644, entry);
        std::lock_guard lock(folder.treeLock());
        entry->size = item.file_size();
        // The local file's last write time, in whole seconds, as a folder built from it keeps it.
        struct stat local = {};
        if (::stat(item.path().c_str(), &local) == 0) entry->mtime = local.st_mtime;
        // Only files add to the total; folders left the loop body earlier.
        folder.header().totalSize += entry->size;
    }
}

}  // namespace

LocalService& driveTestService() {
    if (!signedIn()) signedIn() = std::make_unique<SignedIn>();
    return *signedIn()->service;
}

void stopDriveTestService() {
    signedIn().reset();
}

bool startTransferWorkers() {
    // The namespace is needed: without it the name would resolve to this very function and recurse
    // without end.
    return nimbora::startTransferWorkers();
}

void stopTransferWorkers() {
    SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
    BlockPrefetch_ThreadGroup::shutdown();
    CloudWriter_ThreadGroup::shutdown();
    interruptSleeps();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (runningWorkerCount() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return;  // a worker still runs: keep them all
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every run body returned: the workers may go, and with them their finished threads.
    releaseEndedTransferWorkers();
}

void drainFolderQueues() {
    drain<UUIDSyncThread_ThreadGroup>();
    drain<OSUpdateThread_ThreadGroup>();
}

std::shared_ptr<VirtualFilesystem> buildFolder(const std::filesystem::path& tree, std::int32_t folderType,
                                               const std::string& description,
                                               const std::string& mountPoint) {
    // The service must be up and signed in before the uploads and the commit below.
    driveTestService();
    auto folder = std::make_shared<VirtualFilesystem>();
    {
        // Locked in a block of its own, because addTree takes the same lock for each file on this
        // thread.
        std::lock_guard lock(folder->treeLock());
        folder->header().folderType = folderType;
        folder->header().description = description;
    }
    BlockTransfer transfer;
    addTree(*folder, tree, "/", transfer);
    // As a folder mounted at start, whose tree is loaded: its change tracker indexes every entry.
    folder->uuidSync().adoptChildren(folder->folderUuid(), *folder);
    // Committed before anything is registered, so a folder whose commit failed leaves no record in
    // the configuration store.
    if (!folder->commit()) throw std::runtime_error("the folder's manifest was not taken");

    FilesystemInfo record = newFilesystemInfo();
    // The record and the folder object are filed under the same UUID, which is what ties them
    // together in the store.
    record.uuid = folder->folderUuid();
    record.description = description;
    record.mountPoint = mountPoint;
    record.folderType = folderType;
    record.active = true;
    SafeSingleton<ConfigStore>::instance()->addFilesystem(record, false);
    SafeSingleton<ConfigStore>::instance()->addVirtualFilesystem(record.uuid, folder);
    // Drops whatever building the folder left in the two queues, so a test starts with them empty.
    drainFolderQueues();
    return folder;
}

DriveMount::DriveMount(std::shared_ptr<VirtualFilesystem> folder, std::string mountPoint,
                       std::string displayName)
    : folder_(std::move(folder)), requested_(std::move(mountPoint)) {
    // Both marks are set on the caller's thread before the mount thread starts, so a waitMounted
    // call right after construction cannot take the drive for finished.
    folder_->setMounted(true);
    // As a folder's mount does: the drive's start (its folder icon written through the mount)
    // is over once the presenting ended. A folder unmounted before stays without one.
    folder_->beginPresenting();
    thread_ = std::thread([this, displayName = std::move(displayName)] {
        // The result is stored before ended_ is set, so whoever sees ended_ true reads the final
        // result. Nothing touches the object after that last store, which keeps the join in the
        // destructor short.
        result_.store(drive::mountVirtualDrive(displayName, requested_, folder_));
        folder_->endPresenting();  // a drive that failed to mount did not end it
        folder_->setMounted(false);
        ended_.store(true);
    });
}

DriveMount::~DriveMount() {
    // A mount still on its way is not filed yet: ask again until it has ended.
    while (!ended_.load()) {
        // Each round asks for the unmount and then waits up to one second. The mount point is read
        // from the folder anew each time rather than taken from requested_.
        drive::unmountVirtualDrive(folder_->mountPoint(), true);
        waitEnded(1);
    }
    thread_.join();
}

bool DriveMount::waitMounted(int seconds) {
    return waitUntil(
               [this] {
                   const auto drive = drive::DriveMap::instance().find(folder_->mountPoint());
                   // An ended mount also satisfies the condition, so a failed mount returns at
                   // once instead of using up the time; the check after the wait then turns that
                   // case into false.
                   return ended_.load() || (drive && drive->mediaMounted() && !folder_->presenting());
               },
               std::chrono::seconds(seconds)) &&
           !ended_.load();
}

bool DriveMount::waitEnded(int seconds) {
    return waitUntil([this] { return ended_.load(); }, std::chrono::seconds(seconds));
}

}  // namespace nimbora::test
