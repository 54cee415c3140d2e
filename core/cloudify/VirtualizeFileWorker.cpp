#include "core/cloudify/VirtualizeFileWorker.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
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
// A group of small files holds at most this many files, and is closed once it holds this many
// bytes: their blocks are held in memory until the server has them.
constexpr std::size_t kSmallFileGroupFiles = 16;
constexpr std::uint64_t kSmallFileGroupBytes = 4u << 20;

// The next queued item without waiting; false when none can be taken now.
bool popQueued(std::shared_ptr<VirtualizeFileData>& out) {
    using Queue = std::remove_reference_t<decltype(*VirtualizeFile_ThreadGroup::queue())>;
    return VirtualizeFile_ThreadGroup::queue()->popFor(out, std::chrono::milliseconds(0)) ==
           Queue::TimedPop::kItem;
}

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

// A file that joins a group of small files: at most one block by the walker's count.
bool isSmallFile(const VirtualizeFileData& item) {
    return item.kind == VirtualizeFileData::kFile && item.entry &&
           item.entry->size <= BlockTransfer::kSmallFileLimit;
}

// Hands the item back to its job with `status` (files) or as it is (other kinds).
void finish(const std::shared_ptr<VirtualizeFileData>& item, std::int32_t status) {
    if (item->kind == VirtualizeFileData::kFile) item->status = status;
    // The token goes first, so the job's wait for its items may end while this is posted.
    item->counterRegistration.reset();
    postToJob(item);
}

// The item's folder is free and not cancelled: the item is for a worker. An item of a cancelled
// folder goes back to its job at once, and the folder's other queued items without reaching a
// worker, their tokens with them.
bool takeUp(const std::shared_ptr<VirtualizeFileData>& item) {
    const std::shared_ptr<VirtualFilesystem> folder = item->filesystem;
    // Waits while another thread holds the folder's tree (the walker filing entries).
    { std::lock_guard tree(folder->treeLock()); }
    if (folder->getCloudifyState() != CurrentCloudifyState::Cancelled) return true;
    item->entry.reset();
    item->status = VirtualizeFileData::kCancelled;
    finish(item, item->status);
    VirtualizeFile_ThreadGroup::queue()->removeKey(folder->folderUuid());
    return false;
}

// Stores the file's block list keypair in its entry. The status it ends with.
std::int32_t settle(const std::string& path, std::unique_ptr<VirtualizeResult> result,
                    VirtualizeFileData& item) {
    if (!result) {
        logWarning(LogCategory::Cloudify) << "Cloudify could not upload " << path;
        return VirtualizeFileData::kFailed;
    }
    if (item.entry) {
        // Under the tree lock, so that no reader of the tree sees half a keypair.
        std::lock_guard tree(item.filesystem->treeLock());
        item.entry->keypair = result->contentKeypair;
    }
    return VirtualizeFileData::kUploaded;
}

// Uploads the item's file (a file item) and stores its block list's keypair in its entry. The
// status it ends with.
std::int32_t virtualizeItem(BlockTransfer& transfer, VirtualizeFileData& item) {
    if (item.kind != VirtualizeFileData::kFile) return item.status;
    const std::string path = toNarrowString(item.path);
    std::unique_ptr<VirtualizeResult> result;
    try {
        result =
            transfer.virtualizeFile(path, item.doneQueue, item.filesystem->getCloudifyStateRegistration());
    } catch (const std::exception& failure) {
        logWarning(LogCategory::Cloudify) << "Cloudify could not upload " << path << ": " << failure.what();
        return VirtualizeFileData::kFailed;
    }
    return settle(path, std::move(result), item);
}

// Small files uploaded together (BlockTransfer::virtualizeSmallFiles), each handed back.
void virtualizeGroup(BlockTransfer& transfer, const std::vector<std::shared_ptr<VirtualizeFileData>>& group) {
    std::vector<SmallFileUpload> uploads;
    for (const auto& item : group) {
        uploads.push_back({toNarrowString(item->path), item->doneQueue,
                           item->filesystem->getCloudifyStateRegistration(), nullptr});
    }
    try {
        transfer.virtualizeSmallFiles(uploads);
    } catch (const std::exception& failure) {
        logWarning(LogCategory::Cloudify)
            << "Cloudify could not upload " << group.size() << " small files: " << failure.what();
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        finish(group[i], settle(uploads[i].path, std::move(uploads[i].result), *group[i]));
    }
}

}  // namespace

void VirtualizeFile::run() {
    BlockTransfer transfer;  // its connection is kept from file to file
    const auto login = loginStateRegistration();
    while (!login->get()->waitForLogin(kLoginWaitStep)) {
        if (isShuttingDown()) return;
    }
    if (isShuttingDown()) return;

    std::shared_ptr<VirtualizeFileData> next;
    for (;;) {
        std::shared_ptr<VirtualizeFileData> item = std::move(next);
        if (!item && !pop(item, true)) return;
        if (!takeUp(item)) continue;
        if (!isSmallFile(*item)) {
            finish(item, virtualizeItem(transfer, *item));
            continue;
        }
        // Small files that are queued already join it, so that their round trips overlap; the
        // first item that cannot join is next.
        std::vector<std::shared_ptr<VirtualizeFileData>> group{std::move(item)};
        std::uint64_t groupBytes = group.front()->entry->size;
        while (group.size() < kSmallFileGroupFiles && groupBytes < kSmallFileGroupBytes) {
            std::shared_ptr<VirtualizeFileData> more;
            if (!popQueued(more)) break;
            if (!takeUp(more)) continue;
            if (!isSmallFile(*more)) {
                next = std::move(more);
                break;
            }
            groupBytes += more->entry->size;
            group.push_back(std::move(more));
        }
        virtualizeGroup(transfer, group);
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
