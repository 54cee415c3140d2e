#include "core/cloudify/VirtualizeQueue.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "core/cloudify/CloudifyStatus.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TimeUtils.h"
#include "core/session/ConfigStore.h"
#include "core/transfer/CurrentCloudifyState.h"
#include "core/transfer/VirtualizeFileData.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

// The time a cancel leaves the walker and the workers it woke before its next step.
constexpr std::chrono::milliseconds kCancelStepPause{10};

// Serialises pauses and cancels, so that a pause cannot slip in between a cancel's steps. Never
// destroyed: command threads may still run while the process's statics go.
std::mutex& cloudifyControlMutex() {
    static auto* const mutex = new std::mutex();
    return *mutex;
}

std::int32_t togglePauseOf(const std::shared_ptr<VirtualFilesystem>& folder) {
    const std::string uuid = folder->folderUuid();
    const std::int32_t now = toggleQueuePause(*folder->getCloudifyStateRegistration()->get(), uuid);
    if (now == CurrentCloudifyState::Paused) postCloudifyProgress(uuid, kCloudifyPaused, {});
    return now;
}

}  // namespace

bool queueVirtualizeFile(const std::string& folderUuid, std::shared_ptr<VirtualizeFileData> item) {
    return VirtualizeFile_ThreadGroup::queue()->push(std::move(item), folderUuid);
}

std::size_t queuedVirtualizeItems(const std::string& folderUuid) {
    return VirtualizeFile_ThreadGroup::queue()->keySize(folderUuid);
}

void pauseVirtualizeSubQueue(const std::string& folderUuid) {
    VirtualizeFile_ThreadGroup::queue()->blockKey(folderUuid);
}

void resumeVirtualizeSubQueue(const std::string& folderUuid) {
    VirtualizeFile_ThreadGroup::queue()->unblockKey(folderUuid);
}

void dropVirtualizeSubQueue(const std::string& folderUuid) {
    VirtualizeFile_ThreadGroup::queue()->removeKey(folderUuid);
}

std::int32_t toggleQueuePause(CurrentCloudifyState& state, const std::string& folderUuid) {
    // The key is blocked or unblocked under the state's lock, so that it is blocked exactly while
    // the state says paused.
    return state.togglePause([&folderUuid](std::int32_t next) {
        if (next == CurrentCloudifyState::Paused) {
            pauseVirtualizeSubQueue(folderUuid);
        } else {
            resumeVirtualizeSubQueue(folderUuid);
        }
    });
}

void toggleCloudifyPause(const std::shared_ptr<VirtualFilesystem>& folder) {
    std::lock_guard control(cloudifyControlMutex());
    togglePauseOf(folder);
}

void cancelCloudify(const std::shared_ptr<VirtualFilesystem>& folder) {
    std::lock_guard control(cloudifyControlMutex());
    const std::string uuid = folder->folderUuid();
    // A paused folder is resumed; a running one is paused and at once resumed, which wakes every
    // walker and worker that waits on the folder, so that each sees the cancel next.
    if (toggleQueuePause(*folder->getCloudifyStateRegistration()->get(), uuid) ==
        CurrentCloudifyState::Paused) {
        togglePauseOf(folder);
        sleepFor(kCancelStepPause);
    }
    folder->setCloudifyState(CurrentCloudifyState::Cancelled);
    sleepFor(kCancelStepPause);
    dropVirtualizeSubQueue(uuid);
    // Not merged into the folder's progress values, and sent even while the core stops.
    dispatchCoreMessage(kCloudifyCancelled, {{"uuid", uuid}});
}

void installCloudifyControl() {
    const auto asFolder = [](const std::shared_ptr<OpenFilesystem>& tree) {
        return std::dynamic_pointer_cast<VirtualFilesystem>(tree);
    };
    CloudifyControl control;
    control.togglePause = [asFolder](const std::shared_ptr<OpenFilesystem>& tree) {
        if (const auto folder = asFolder(tree)) toggleCloudifyPause(folder);
    };
    control.cancel = [asFolder](const std::shared_ptr<OpenFilesystem>& tree) {
        if (const auto folder = asFolder(tree)) cancelCloudify(folder);
    };
    SafeSingleton<ConfigStore>::instance()->setCloudifyControl(std::move(control));
}

}  // namespace nimbora
