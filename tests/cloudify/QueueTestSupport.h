// A stand-in for a cloudify job in the engine's tests: a real folder tree, the job's done queue
// and work-item counter, and items made as the walker makes them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "core/cloudify/VirtualizeQueue.h"
#include "core/cloudify/WorkItemCounter.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/SafeSingleton.h"
#include "core/transfer/CurrentCloudifyState.h"
#include "core/transfer/VirtualizeFileData.h"
#include "core/transfer/VirtualizeFileDoneWorkQueue.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora::test {

// End-of-walk marker kind, as the walker queues it.
inline constexpr std::int32_t kQueueTestMarkerKind = 6;

class EngineQueueJob {
  public:
    EngineQueueJob()
        : folder(std::make_shared<VirtualFilesystem>()),
          uuid(folder->folderUuid()),
          done(std::make_shared<DoneQueueRegistration>(SafeSingleton<GlobalShutdownRegistry>::instance(),
                                                       std::make_shared<VirtualizeFileDoneWorkQueue>())),
          counter(std::make_shared<WorkItemCounterShutdownRegistration>(
              SafeSingleton<GlobalShutdownRegistry>::instance(), std::make_shared<WorkItemCounter>())) {
        folder->setCloudifyState(CurrentCloudifyState::Running);
    }
    // Whatever is still queued of the folder goes with its tokens.
    ~EngineQueueJob() { dropVirtualizeSubQueue(uuid); }
    EngineQueueJob(const EngineQueueJob&) = delete;
    EngineQueueJob& operator=(const EngineQueueJob&) = delete;

    // An item of this job, holding a token of its counter.
    std::shared_ptr<VirtualizeFileData> item(std::int32_t kind, const std::filesystem::path& path = {},
                                             std::shared_ptr<VFSEntry> entry = {}) const {
        auto made = std::make_shared<VirtualizeFileData>();
        made->kind = kind;
        made->path = path;
        made->entry = std::move(entry);
        made->directory = "/";
        made->filesystem = folder;
        made->doneQueue = done;
        made->counterRegistration = std::make_shared<WorkItemCounterRegistration>(counter->get());
        return made;
    }

    // Queues a file item (a path that does not exist unless one is given) under the folder's key.
    bool queueFile(const std::filesystem::path& path = "/nonexistent/cloudify-test-file",
                   std::shared_ptr<VFSEntry> entry = {}) const {
        return queueVirtualizeFile(uuid, item(VirtualizeFileData::kFile, path, std::move(entry)));
    }
    bool queueMarker() const { return queueVirtualizeFile(uuid, item(kQueueTestMarkerKind)); }

    // The next item the workers posted back, or null when none comes within `limit`.
    std::shared_ptr<VirtualizeFileData> nextDone(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto queue = done->get();
        auto popped = std::async(std::launch::async, [queue] {
            std::shared_ptr<VirtualizeFileData> out;
            queue->pop(out, true);
            return out;
        });
        if (popped.wait_for(limit) == std::future_status::timeout) {
            // Nothing came: the queue is shut down to end the pop, and the job with it.
            queue->shutdown();
        }
        return popped.get();
    }

    std::int32_t pending() const { return counter->get()->count(); }

    std::shared_ptr<VirtualFilesystem> folder;
    std::string uuid;
    std::shared_ptr<DoneQueueRegistration> done;
    std::shared_ptr<WorkItemCounterShutdownRegistration> counter;
};

}  // namespace nimbora::test
