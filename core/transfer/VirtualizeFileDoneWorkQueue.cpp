/*
 * Puts results and progress on a job's done queue without a queued item keeping hold of the
 * queue's registration.
 */
#include "core/transfer/VirtualizeFileDoneWorkQueue.h"

namespace nimbora {

bool VirtualizeFileDoneWorkQueue::post(const std::shared_ptr<VirtualizeFileData>& item) {
    // The local reference keeps the registration until push returns, though the item's own is
    // gone.
    std::shared_ptr<DoneQueueRegistration> held = std::move(item->doneQueue);
    item->doneQueue.reset();
    return push(item);
}

void postProgress(const std::shared_ptr<DoneQueueRegistration>& registration, std::int32_t kind,
                  std::uint64_t byteCount) {
    if (!registration) return;
    registration->get()->post(std::make_shared<VirtualizeFileData>(kind, byteCount));
}

}  // namespace nimbora
