#include "core/cloudify/UUIDSyncThread.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cloudify/SingleWorker.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ConfigStore.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

// What the worker owes one folder.
struct UUIDSyncSchedule {
    std::uint64_t dueAt = 0;    // ms; due once passed: the quiet period after the last request
    std::uint64_t forceAt = 0;  // ms; due once passed even while requests come: after the last action
    bool patchPending = true;
    bool manifestPending = true;
};

// What pendingFolderUpdates counts beside the queue: requests the worker is taking from the queue
// and has not yet filed, and the folders it owes a patch or a manifest. A request is counted as
// taken before it leaves the queue and filed before it stops being taken, so a reader that looks at
// the queue, then the taken ones, then the owed folders never misses it.
std::atomic<int>& requestsBeingTaken() {
    static auto* const count = new std::atomic<int>(0);
    return *count;
}
std::atomic<int>& foldersOwed() {
    static auto* const count = new std::atomic<int>(0);
    return *count;
}

void countOwedFolders(const std::unordered_map<std::string, UUIDSyncSchedule>& schedules) {
    int owed = 0;
    for (const auto& entry : schedules) {
        if (entry.second.patchPending || entry.second.manifestPending) ++owed;
    }
    foldersOwed().store(owed);
}

std::mutex& patchTestingMutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}

UUIDSyncThreadTesting& patchTestingSlot() {
    static auto* const slot = new UUIDSyncThreadTesting;  // guarded by patchTestingMutex()
    return *slot;
}

// The timing of the next round.
struct PatchTiming {
    std::chrono::milliseconds round;
    std::chrono::milliseconds quietPeriod;
    std::chrono::milliseconds forcePeriod;
};

PatchTiming currentPatchTiming() {
    std::lock_guard lock(patchTestingMutex());
    const UUIDSyncThreadTesting& testing = patchTestingSlot();
    return {testing.round, testing.quietPeriod, testing.forcePeriod};
}

// The hooks run under the settings' mutex, so that once setUUIDSyncThreadTesting returned no hook
// of the settings it replaced runs any more.
void callBeforeFolderLocks(const std::string& folderUuid) {
    std::lock_guard lock(patchTestingMutex());
    if (patchTestingSlot().beforeFolderLocks) patchTestingSlot().beforeFolderLocks(folderUuid);
}

void callBeforeSend(const std::string& folderUuid, bool patch, const std::string& bytes) {
    std::lock_guard lock(patchTestingMutex());
    if (patchTestingSlot().beforeSend) patchTestingSlot().beforeSend(folderUuid, patch, bytes);
}

std::uint64_t patchClockMillis() {
    return static_cast<std::uint64_t>(currentTimeMillis(true));
}

std::uint64_t asPatchMillis(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(duration.count());
}

// One action on a due folder, under its tree lock and its tracker's lock: the patch when one is
// owed, else the manifest upload when one is owed. Returns the built manifest, whose totals the
// caller hands to the store once the locks are released.
std::optional<BuiltManifest> actOnDueFolder(VirtualFilesystem& folder, UUIDSyncSchedule& schedule) {
    ConfigStore& store = *SafeSingleton<ConfigStore>::instance();
    std::lock_guard tree(folder.treeLock());
    std::lock_guard tracker(folder.uuidSync().lock());
    const std::string uuid = folder.header().uuid;
    std::optional<BuiltManifest> built;
    if (schedule.patchPending) {
        const std::string patch = folder.uuidSync().buildUpdate();
        callBeforeSend(uuid, true, patch);
        const bool broadcast = !patch.empty() && store.broadcastPatchUpdate(uuid, patch);
        if (broadcast) folder.uuidSync().clearPending();
        if (!patch.empty()) {
            logDebug(LogCategory::Sync)
                << "Folder " << uuid << ": a patch of " << patch.size() << " bytes "
                << (broadcast ? "broadcast" : "not broadcast; its changes stay pending");
        }
        schedule.patchPending = false;
        built = folder.buildManifest();
        folder.saveLocalManifest(built->bytes);
    } else if (schedule.manifestPending) {
        schedule.manifestPending = false;
        built = folder.buildManifest();
        folder.saveLocalManifest(built->bytes);
        if (!built->bytes.empty()) {
            callBeforeSend(uuid, false, built->bytes);
            schedule.manifestPending = !store.uploadManifest(uuid, built->bytes, true);
            logDebug(LogCategory::Sync)
                << "Folder " << uuid << ": its manifest of " << built->bytes.size() << " bytes "
                << (schedule.manifestPending ? "was not taken; it is sent again" : "uploaded");
        }
    }
    return built;
}

}  // namespace

UUIDSyncThread::UUIDSyncThread() : ThreadGroupThread("", 0) {}

void UUIDSyncThread::run() {
    ConfigStore& store = *SafeSingleton<ConfigStore>::instance();
    std::unordered_map<std::string, UUIDSyncSchedule> schedules;
    for (;;) {
        if (isShuttingDown()) return;
        sleepFor(currentPatchTiming().round);
        if (isShuttingDown()) return;
        const PatchTiming timing = currentPatchTiming();

        bool stop = false;
        while (queue()->size() > 0) {
            std::shared_ptr<std::string> request;
            ++requestsBeingTaken();
            if (!pop(request, true)) {
                --requestsBeingTaken();
                stop = true;
                break;
            }
            UUIDSyncSchedule& schedule = schedules[*request];
            schedule.patchPending = true;
            schedule.manifestPending = true;
            schedule.dueAt = patchClockMillis() + asPatchMillis(timing.quietPeriod);
            countOwedFolders(schedules);
            --requestsBeingTaken();
        }

        std::vector<std::string> closed;
        for (auto& [uuid, schedule] : schedules) {
            const auto folder =
                std::dynamic_pointer_cast<VirtualFilesystem>(store.getVirtualFilesystem(uuid));
            if (!folder) {
                closed.push_back(uuid);
                continue;
            }
            const std::uint64_t now = patchClockMillis();
            if (now < schedule.dueAt && now < schedule.forceAt) continue;
            schedule.forceAt = now + asPatchMillis(timing.forcePeriod);
            callBeforeFolderLocks(uuid);
            try {
                if (const std::optional<BuiltManifest> built = actOnDueFolder(*folder, schedule)) {
                    store.setFilesystemSizes(built->uuid, built->totalSize, built->totalFiles);
                }
            } catch (const std::exception& error) {
                // One folder's failure (a tree too deep for a manifest) leaves the others served.
                logError(LogCategory::Sync)
                    << "Folder " << uuid << ": its changes could not be sent: " << error.what();
            }
        }
        for (auto gone = closed.rbegin(); gone != closed.rend(); ++gone) schedules.erase(*gone);
        countOwedFolders(schedules);
        if (stop) return;
    }
}

namespace {

SingleWorker<UUIDSyncThread>& theUUIDSyncThread() {
    static auto* const worker = new SingleWorker<UUIDSyncThread>();  // never destroyed: its thread uses it
    return *worker;
}

}  // namespace

bool startUUIDSyncThread() {
    return theUUIDSyncThread().start();
}

int pendingFolderUpdates() {
    const int queued = static_cast<int>(UUIDSyncThread_ThreadGroup::queue()->size());
    const int taken = requestsBeingTaken().load();
    return queued + taken + foldersOwed().load();
}

bool releaseEndedUUIDSyncThread(std::chrono::steady_clock::time_point deadline) {
    return theUUIDSyncThread().releaseEnded(deadline);
}

void setUUIDSyncThreadTesting(UUIDSyncThreadTesting testing) {
    std::lock_guard lock(patchTestingMutex());
    patchTestingSlot() = std::move(testing);
}

}  // namespace nimbora
