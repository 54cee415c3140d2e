#include "core/cloudify/VirtualizeFileWorker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "core/blockstore/BlockResults.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/PathText.h"
#include "core/transfer/BlockTransfer.h"
#include "core/transfer/CurrentCloudifyState.h"
#include "core/transfer/VirtualizeFileData.h"
#include "core/transfer/VirtualizeFileDoneWorkQueue.h"
#include "core/vfs/VFSEntry.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

constexpr std::chrono::seconds kLoginWaitStep{1};

struct StartedWorkers {
    std::mutex mutex;
    std::vector<std::unique_ptr<VirtualizeFile>> started;  // guarded by mutex
};

// Never destroyed: the threads use their worker objects until they end.
StartedWorkers& startedWorkers() {
    static auto* const workers = new StartedWorkers();
    return *workers;
}

// Hands the item back to its job; refused quietly once the job's done queue is shut down.
void postToJob(const std::shared_ptr<VirtualizeFileData>& item) {
    const std::shared_ptr<DoneQueueRegistration> doneQueue = item->doneQueue;
    if (doneQueue) doneQueue->get()->post(item);
}

// Uploads the item's file and stores its block list's keypair in its entry. The status it ends with.
std::int32_t virtualizeItem(BlockTransfer& transfer, VirtualizeFileData& item, VirtualFilesystem& folder) {
    const std::string path = toNarrowString(item.path);
    std::unique_ptr<VirtualizeResult> result;
    try {
        result = transfer.virtualizeFile(path, item.doneQueue, folder.getCloudifyStateRegistration());
    } catch (const std::exception& failure) {
        logWarning() << "Cloudify could not upload " << path << ": " << failure.what();
        return VirtualizeFileData::kFailed;
    }
    if (!result) {
        logWarning() << "Cloudify could not upload " << path;
        return VirtualizeFileData::kFailed;
    }
    if (item.entry) {
        // Under the tree lock, so that no reader of the tree sees half a keypair.
        std::lock_guard tree(folder.treeLock());
        item.entry->keypair = result->contentKeypair;
    }
    return VirtualizeFileData::kUploaded;
}

}  // namespace

void VirtualizeFile::run() {
    BlockTransfer transfer;  // its connection is kept from file to file
    const auto login = loginStateRegistration();
    while (!login->get()->waitForLogin(kLoginWaitStep)) {
        if (isShuttingDown()) return;
    }
    if (isShuttingDown()) return;

    for (;;) {
        std::shared_ptr<VirtualizeFileData> item;
        if (!pop(item, true)) return;
        const std::shared_ptr<VirtualFilesystem> folder = item->filesystem;
        // Waits while another thread holds the folder's tree (the walker filing entries).
        { std::lock_guard tree(folder->treeLock()); }

        if (folder->getCloudifyState() == CurrentCloudifyState::Cancelled) {
            item->entry.reset();
            item->status = VirtualizeFileData::kCancelled;
            item->counterRegistration.reset();
            postToJob(item);
            // The folder's items still queued go without reaching a worker, their tokens with them.
            queue()->removeKey(folder->folderUuid());
            continue;
        }
        if (item->kind == VirtualizeFileData::kFile) {
            item->status = virtualizeItem(transfer, *item, *folder);
        }
        // The token goes first, so the job's wait for its items may end while this is posted.
        item->counterRegistration.reset();
        postToJob(item);
    }
}

int startVirtualizeFileWorkers(int count) {
    StartedWorkers& workers = startedWorkers();
    std::lock_guard lock(workers.mutex);
    int started = 0;
    for (; started < count; ++started) {
        workers.started.reserve(workers.started.size() + 1);  // no throw once the thread runs
        auto worker = std::make_unique<VirtualizeFile>();
        if (!worker->start()) break;
        workers.started.push_back(std::move(worker));
    }
    return started;
}

bool releaseEndedVirtualizeFileWorkers() {
    StartedWorkers& workers = startedWorkers();
    std::lock_guard lock(workers.mutex);
    const auto runs = [](const std::unique_ptr<VirtualizeFile>& worker) { return worker->running(); };
    if (std::any_of(workers.started.begin(), workers.started.end(), runs)) return false;
    workers.started.clear();
    return true;
}

}  // namespace nimbora
