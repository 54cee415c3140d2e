/*
 * Routes each posted message by its number to one of two process-wide callbacks. The setters and
 * the posting threads share only three atomic pointers, so no lock is held while a callback runs,
 * and a post that has already loaded a pointer still calls the old function after a swap.
 */
#include "core/runtime/CoreMessages.h"

#include <atomic>
#include <exception>
#include <utility>

namespace nimbora {

namespace {
// Written before the core's threads exist, read by every posting thread.
std::atomic<CoreStateCallBack> stateCallBack{nullptr};
std::atomic<CoreFSCallBack> fsCallBack{nullptr};
std::atomic<MountedFilesystemMapBuilder> mapBuilder{nullptr};
}  // namespace

void setCoreStateCallBack(CoreStateCallBack callBack) noexcept {
    stateCallBack.store(callBack);
}
void setCoreFSCallBack(CoreFSCallBack callBack) noexcept {
    fsCallBack.store(callBack);
}
CoreFSCallBack coreFSCallBack() noexcept {
    return fsCallBack.load();
}
void setMountedFilesystemMapBuilder(MountedFilesystemMapBuilder builder) noexcept {
    mapBuilder.store(builder);
}

void dispatchCoreMessage(int message, CoreMessageArguments arguments) {
    if (message == CoreMessage::FilesystemListChanged) {
        // Tested before the map is built, so no map is made when there is no receiver.
        if (CoreFSCallBack callBack = fsCallBack.load()) {
            const MountedFilesystemMapBuilder build = mapBuilder.load();
            callBack(message, build ? build() : MountedFilesystemMap{});
        }
        // Returns even with no callback set, so this message never falls through to the state
        // callback.
        return;
    }
    if (CoreStateCallBack callBack = stateCallBack.load()) {
        try {
            callBack(message, std::move(arguments));
        } catch (const std::exception&) {
            // The poster does not learn of the GUI's failures.
        }
    }
}

void notifyCoreMessage(int message, std::string value) {
    dispatchCoreMessage(message, CoreMessageArguments{{"default", std::move(value)}});
}

}  // namespace nimbora
