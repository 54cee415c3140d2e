#include "core/cloudify/SyncWorkers.h"

#include <memory>
#include <mutex>

#include "core/cloudify/OSUpdateThread.h"
#include "core/cloudify/SyncThread.h"
#include "core/cloudify/UUIDSyncThread.h"
#include "core/runtime/RunningWorkerCount.h"

namespace nimbora {
namespace {

// The started workers. Never destroyed: their detached threads use them until the core stop ends
// them; releaseSyncWorkers lets them go afterwards.
struct StartedSyncWorkers {
    std::mutex mutex;
    bool started = false;                    // guarded by mutex; set by the first start, for good
    std::unique_ptr<SyncThread> syncThread;  // guarded by mutex
};

StartedSyncWorkers& startedSyncWorkers() {
    static auto* const workers = new StartedSyncWorkers();
    return *workers;
}

}  // namespace

bool startSyncWorkers() {
    StartedSyncWorkers& workers = startedSyncWorkers();
    std::lock_guard lock(workers.mutex);
    if (workers.started) return true;
    workers.started = true;
    // The patch broadcaster and the refresher are the process's single ones (their own start
    // functions keep them); the push channel is kept here.
    bool started = startUUIDSyncThread();
    started = startOSUpdateThread() && started;
    workers.syncThread = std::make_unique<SyncThread>();
    return workers.syncThread->start() && started;
}

void releaseSyncWorkers() {
    if (runningWorkerCount() > 0) return;  // a worker may still be inside its run body
    StartedSyncWorkers& workers = startedSyncWorkers();
    std::lock_guard lock(workers.mutex);
    workers.syncThread.reset();
    releaseEndedUUIDSyncThread();
    releaseEndedOSUpdateThread();
}

}  // namespace nimbora
