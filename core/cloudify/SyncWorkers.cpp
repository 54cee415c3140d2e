#include "core/cloudify/SyncWorkers.h"

#include <atomic>

#include "core/cloudify/OSUpdateThread.h"
#include "core/cloudify/SingleWorker.h"
#include "core/cloudify/SyncThread.h"
#include "core/cloudify/UUIDSyncThread.h"

namespace nimbora {
namespace {

SingleWorker<SyncThread>& pushChannel() {
    static auto* const worker = new SingleWorker<SyncThread>();  // never destroyed: its thread uses it
    return *worker;
}

}  // namespace

bool startSyncWorkers() {
    static std::atomic<bool> startedBefore{false};
    if (startedBefore.exchange(true)) return true;
    // The patch broadcaster and the refresher are the process's single ones, kept by their own
    // start functions.
    bool started = startUUIDSyncThread();
    started = startOSUpdateThread() && started;
    return pushChannel().start() && started;
}

void releaseSyncWorkers(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    pushChannel().releaseEnded(deadline);
    releaseEndedUUIDSyncThread(deadline);
    releaseEndedOSUpdateThread(deadline);
}

}  // namespace nimbora
