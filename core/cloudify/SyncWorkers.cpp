#include "core/cloudify/SyncWorkers.h"

#include <mutex>

#include "core/cloudify/SyncThread.h"

namespace nimbora {

bool startSyncWorkers() {
    // Started once per process; they live for the process and are never destroyed, since their
    // detached threads use them until the core stop ends them.
    static std::mutex startMutex;
    static SyncThread* syncThread = nullptr;  // guarded by startMutex
    std::lock_guard lock(startMutex);
    bool started = true;
    if (!syncThread) {
        syncThread = new SyncThread();
        started = syncThread->start() && started;
    }
    return started;
}

}  // namespace nimbora
