#include "core/cloudify/CloudifyStatus.h"

#include <cstdint>
#include <mutex>

#include "core/runtime/CoreMessages.h"
#include "core/runtime/GlobalShutdownRegistry.h"

namespace nimbora {
namespace {

struct FolderStatus {
    bool scanning = false;
    std::uint64_t pending = 0;  // files queued whose result the job has not taken yet
    ProgressValues progress;
};

struct StatusRegistry {
    std::mutex mutex;
    std::map<std::string, FolderStatus> folders;  // guarded by mutex; entries are never removed
};

// Never destroyed: walkers and workers may still post while the process's statics go.
StatusRegistry& statusRegistry() {
    static auto* const registry = new StatusRegistry();
    return *registry;
}

}  // namespace

void setCloudifyScanning(const std::string& folderUuid) {
    StatusRegistry& registry = statusRegistry();
    std::lock_guard lock(registry.mutex);
    registry.folders[folderUuid].scanning = true;
}

void clearCloudifyScanning(const std::string& folderUuid) {
    StatusRegistry& registry = statusRegistry();
    std::lock_guard lock(registry.mutex);
    registry.folders[folderUuid].scanning = false;
}

void incrementPendingItems(const std::string& folderUuid) {
    StatusRegistry& registry = statusRegistry();
    std::lock_guard lock(registry.mutex);
    ++registry.folders[folderUuid].pending;
}

void decrementPendingItems(const std::string& folderUuid) {
    StatusRegistry& registry = statusRegistry();
    std::lock_guard lock(registry.mutex);
    --registry.folders[folderUuid].pending;
}

bool isCloudifyBusy(const std::string& folderUuid) {
    StatusRegistry& registry = statusRegistry();
    std::lock_guard lock(registry.mutex);
    const FolderStatus& folder = registry.folders[folderUuid];
    return folder.scanning || folder.pending > 0;
}

void postCloudifyProgress(const std::string& folderUuid, int message, const ProgressValues& values) {
    StatusRegistry& registry = statusRegistry();
    std::lock_guard lock(registry.mutex);
    ProgressValues& progress = registry.folders[folderUuid].progress;
    for (const auto& [key, value] : values) progress[key] = value;
    // Delivered under the lock, so that every folder's messages reach the GUI one at a time and
    // in the order of their merges.
    if (!isShuttingDown()) dispatchCoreMessage(message, progress);
}

}  // namespace nimbora
