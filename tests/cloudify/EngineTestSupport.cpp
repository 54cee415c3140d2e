/*
 * Picks the folder the tests work in and takes the engine's threads down when they are done. The
 * folder is decided once per process and then handed out by value. The shutdown goes one way: the
 * registry and the worker groups are told to stop, sleepers are woken, the count of running
 * workers is polled, and only then are the ended workers released.
 */
#include "tests/cloudify/EngineTestSupport.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/cloudify/SyncWorkers.h"
#include "core/cloudify/VirtualizeFileWorker.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"

namespace nimbora::test {
namespace {

bool liesIn(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto element = path.begin();
    for (const auto& part : folder) {
        // Whole elements are compared, so /tmpfiles does not lie in /tmp, while /tmp itself does.
        if (element == path.end() || *element != part) return false;
        ++element;
    }
    return true;
}

}  // namespace

std::filesystem::path cloudifyTestBase() {
    static const std::filesystem::path base = [] {
        std::filesystem::path folder = std::filesystem::weakly_canonical(NIMBORA_CLOUDIFY_TEST_BASE);
        if (liesIn(folder, "/tmp") || liesIn(folder, "/var")) {
            const char* home = std::getenv("HOME");
            // The process id keeps two test programs running at once out of each other's folder.
            folder = std::filesystem::path(home != nullptr && *home != '\0' ? home : "/") /
                     ("nimbora-cloudify-tests-" + std::to_string(::getpid()));
        }
        std::filesystem::create_directories(folder);
        return folder;
    }();
    return base;
}

void stopEngineWorkers() {
    SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
    VirtualizeFile_ThreadGroup::shutdown();
    UUIDSyncThread_ThreadGroup::shutdown();
    OSUpdateThread_ThreadGroup::shutdown();
    SyncThread_ThreadGroup::shutdown();
    BlockPrefetch_ThreadGroup::shutdown();
    CloudWriter_ThreadGroup::shutdown();
    interruptSleeps();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Woken workers still need a moment to leave their loops, hence the poll.
    while (runningWorkerCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    releaseEndedVirtualizeFileWorkers();  // their finished threads go with them
    releaseSyncWorkers();
}

}  // namespace nimbora::test
