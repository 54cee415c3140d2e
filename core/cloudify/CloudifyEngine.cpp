/*
 * Installs the cloudify hooks, then starts the upload workers, once per process.
 */
#include "core/cloudify/CloudifyEngine.h"

#include <mutex>

#include "core/cloudify/CloudifyJob.h"
#include "core/cloudify/IgnoredPaths.h"
#include "core/cloudify/VirtualizeFileWorker.h"
#include "core/cloudify/VirtualizeQueue.h"
#include "core/vfs/CloudifyJobHook.h"

namespace nimbora {

bool startCloudifyEngine(int workerCount) {
    static std::once_flag started;
    static bool anyWorker = false;
    // Concurrent callers wait here until the first finishes, so anyWorker is set before they read
    // it; a start that yields 0 workers is not retried.
    std::call_once(started, [workerCount] {
        setCloudifyJob(runCloudifyJob);
        installCloudifyControl();
        installIgnoredPathFilter();
        anyWorker = startVirtualizeFileWorkers(workerCount) > 0;
    });
    return anyWorker;
}

}  // namespace nimbora
