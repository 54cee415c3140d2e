#include "core/facade/CoreStart.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheFunction.h"
#include "core/blockstore/CacheManager.h"
#include "core/blockstore/CipherFatal.h"
#include "core/cloudify/CloudifyEngine.h"
#include "core/cloudify/SyncWorkers.h"
#include "core/cloudify/VirtualizeFileWorker.h"
#include "core/drive/DriveMount.h"
#include "core/facade/CoreCommands.h"
#include "core/facade/NimboraCoreUIInterface.h"
#include "core/runtime/ClockSync.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/GlobalLocale.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/RunningWorkerCount.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/AnalyticsReporter.h"
#include "core/session/ConfigStore.h"
#include "core/session/ProcessStores.h"
#include "core/session/ServerClock.h"
#include "core/transfer/TransferWorkers.h"
#include "core/vfs/AccountConfiguration.h"
#include "core/vfs/SendLinks.h"

namespace nimbora {
namespace {

// The stop's pause, and the most pauses it makes while workers still run.
constexpr std::chrono::milliseconds kStopPause{1000};
constexpr int kMostWorkerWaits = 15;
// Workers still counted as running that the stop does not wait for.
constexpr std::uint32_t kWorkersLeftRunning = 2;
// A count that fell below zero (a decrement without its increment) reads as this.
constexpr std::uint32_t kWrappedCount = 0xFFFFFFFF;

std::atomic<bool> coreStarted{false};

struct StopState {
    std::mutex mutex;      // held for the whole stop
    bool stopped = false;  // guarded by mutex
};

// Never destroyed: the facade's destructor may stop the core while the process's statics go.
StopState& stopState() {
    static auto* const state = new StopState();
    return *state;
}

struct SleepSlot {
    std::mutex mutex;
    CoreSleep sleep;  // guarded by mutex; empty: the real sleep
};

SleepSlot& sleepSlot() {
    static auto* const slot = new SleepSlot();
    return *slot;
}

// One of the stop's pauses. Not sleepFor: the stop interrupts those sleeps, not its own.
void corePause(std::chrono::milliseconds duration) {
    CoreSleep sleep;
    {
        SleepSlot& slot = sleepSlot();
        std::lock_guard lock(slot.mutex);
        sleep = slot.sleep;
    }
    if (sleep) {
        sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

// The usage sender, made on first use and never destroyed.
AnalyticsReporter& usageReporter() {
    static auto* const reporter = new AnalyticsReporter();
    return *reporter;
}

void createFolder(const std::filesystem::path& folder) {
    std::error_code ignored;  // a folder that cannot be made is not the start's concern
    std::filesystem::create_directories(folder, ignored);
}

}  // namespace

CoreSleep setCoreSleepForTesting(CoreSleep sleep) {
    SleepSlot& slot = sleepSlot();
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.sleep, std::move(sleep));
}

bool startCore() {
    if (coreStarted.exchange(true)) return false;

    // Workers the stop leaves at work (it waits for them a bounded time) may still be ending,
    // their connections' TLS state going, while the process ends: OpenSSL's exit handler must not
    // free what they use. The process's first initialisation of OpenSSL decides; this comes
    // before the core's own first use.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    setGlobalLocale();
    // Every singleton a thread holding a store lock can reach exists before the first thread.
    createProcessStores();

    // The layers' seams: the cipher's fatal stop, the drive's mount body and hooks (wrapped so
    // that mount commands know which folders are being mounted), the account's configuration
    // and the share links.
    setCoreStopHook([] { stopCore(); });
    drive::installDriveHooks();
    installMountTracking();
    installAccountConfiguration();
    installSendLinks();

    createFolder(cacheDataPath(""));
    createFolder(productFolderPath(""));
    createFolder(appSupportPath(""));

    startClockSyncThread();
    SafeSingleton<ConfigStore>::instance()->loadConfigCache();
    blockCache()->runCacheFunction(CacheFunction::LoadConfig);  // on the store's own thread

    // Two BlockPrefetch, two CloudWriter, two VirtualizeFile, then OSUpdateThread,
    // UUIDSyncThread and SyncThread. A worker that did not start is not the start's concern.
    startTransferWorkers();
    startCloudifyEngine(2);
    startSyncWorkers();

    usageReporter().start();
    return true;
}

bool stopCore() {
    StopState& state = stopState();
    std::lock_guard lock(state.mutex);
    if (state.stopped) return true;
    state.stopped = true;

    SafeSingleton<GlobalShutdownRegistry>::instance()->shutdownAll();
    interruptSleeps();                               // workers in a retry sleep see the stop now
    loginStateRegistration()->get()->setLoggedIn();  // wakes every wait for a login
    stopClockSync();

    blockCache()->runUpdateExpirationScores();
    outgoingCache()->runUpdateExpirationScores();

    OSUpdateThread_ThreadGroup::shutdown();
    BlockPrefetch_ThreadGroup::shutdown();
    CloudWriter_ThreadGroup::shutdown();
    VirtualizeFile_ThreadGroup::shutdown();
    UUIDSyncThread_ThreadGroup::shutdown();
    SyncThread_ThreadGroup::shutdown();

    usageReporter().stop();

    corePause(kStopPause);
    for (int waits = 0;; ++waits) {
        const auto running = static_cast<std::uint32_t>(runningWorkerCount());
        if (running <= kWorkersLeftRunning || running == kWrappedCount || waits >= kMostWorkerWaits) break;
        corePause(kStopPause);
    }

    // Workers whose run returned go now, and with them their finished threads; those still at
    // work are kept for as long as the process lives. The same for the block stores' maintenance
    // threads, which left their loops with the shutdown unless a function still runs.
    releaseEndedTransferWorkers();
    releaseEndedVirtualizeFileWorkers();
    releaseSyncWorkers();
    for (CacheManager* store : {blockCache(), cloudifiedFileCache(), outgoingCache(),
                                &SafeSingleton<ConfigStore>::instance()->configCache()}) {
        store->releaseStoppedMaintenance();
    }
    return true;
}

NimboraCoreUIInterface::~NimboraCoreUIInterface() {
    stopCore();
}

bool NimboraCoreUIInterface::initialize(int /*mode*/) {
    moveLegacyDataFolder();
    return startCore();
}

}  // namespace nimbora
