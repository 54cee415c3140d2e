// A cloudify job's done queue: the upload workers hand file results and progress events back to
// the job through it. One per job, held through a GlobalShutdownListenerRegistration, so the core
// stop or the end of the job shuts it down.
#pragma once

#include <memory>

#include "core/runtime/ConcurrentWorkQueue.h"
#include "core/runtime/GlobalShutdownListenerRegistration.h"
#include "core/transfer/VirtualizeFileData.h"

namespace nimbora {

class VirtualizeFileDoneWorkQueue : public BoundedFifoWorkQueue<std::shared_ptr<VirtualizeFileData>> {
  public:
    // Empties the item's done-queue field, then pushes it (waiting while the queue is full).
    // False once the queue is shut down.
    bool post(const std::shared_ptr<VirtualizeFileData>& item);
};

using DoneQueueRegistration = GlobalShutdownListenerRegistration<VirtualizeFileDoneWorkQueue>;

// Posts a new progress item of `kind` to the done queue of `registration` (none when null);
// the result is ignored.
void postProgress(const std::shared_ptr<DoneQueueRegistration>& registration, std::int32_t kind,
                  std::uint64_t byteCount = 0);

}  // namespace nimbora
