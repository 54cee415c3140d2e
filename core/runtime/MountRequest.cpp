#include "core/runtime/MountRequest.h"

#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/runtime/RunningWorkerCount.h"

namespace nimbora {

namespace {
std::atomic<MountThreadMain> mountBody{nullptr};

void runMountThread(std::unique_ptr<MountParms> parms) {
    try {
        RunningWorkerScope counted("Mount: " + parms->uuid);  // the core stop waits for the mount
        if (MountThreadMain body = mountBody.load()) body(*parms);
    } catch (const std::exception&) {
        // The folder stays unmounted; nothing leaves the thread.
    }
}
}  // namespace

void setMountThreadMain(MountThreadMain body) noexcept {
    mountBody.store(body);
}

bool startMountThread(std::string description, std::string mountPoint, std::string manifestBlockId,
                      std::string manifestKey, std::string uuid, std::int32_t folderType) {
    auto parms = std::make_unique<MountParms>();
    parms->manifestBlockId = std::move(manifestBlockId);
    parms->manifestKey = std::move(manifestKey);
    parms->mountPoint = std::move(mountPoint);
    parms->description = std::move(description);
    parms->uuid = std::move(uuid);
    parms->folderType = folderType;
    try {
        std::thread(runMountThread, std::move(parms)).detach();
        return true;
    } catch (const std::system_error&) {
        // No thread: the request is dropped and the record released with the thread's arguments.
        return false;
    }
}

}  // namespace nimbora
