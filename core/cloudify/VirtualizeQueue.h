// The one queue of the VirtualizeFile upload workers, shared by all cloudify jobs: one sub-queue
// per folder uuid, served in turn; and the pause, resume and cancel of a folder's cloudify, which
// act on the folder's cloudify state and on its sub-queue together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nimbora {

class CurrentCloudifyState;
class VirtualFilesystem;
struct VirtualizeFileData;

// Queues `item` under the folder's key, waiting while the queue is full. False once the queue is
// shut down (the item is not queued).
bool queueVirtualizeFile(const std::string& folderUuid, std::shared_ptr<VirtualizeFileData> item);

// Items of the folder waiting in the queue; 0 when it has none.
std::size_t queuedVirtualizeItems(const std::string& folderUuid);

// The folder's key is passed over (pause), served again (resume), or dropped with its waiting
// items, whose work-item tokens go with them (cancel).
void pauseVirtualizeSubQueue(const std::string& folderUuid);
void resumeVirtualizeSubQueue(const std::string& folderUuid);
void dropVirtualizeSubQueue(const std::string& folderUuid);

// Running becomes paused (the folder's key blocked) and paused running (unblocked), both under
// the state's lock; any other state stays. Returns the state it leaves.
std::int32_t toggleQueuePause(CurrentCloudifyState& state, const std::string& folderUuid);

// Pauses a running folder (`CoreMessage::CloudifyPaused` with its progress values) or resumes a paused one; a
// folder in any other state is left alone. Pauses and cancels run one at a time (one engine lock,
// taken by both); call without the folder's tree lock or a store lock held.
void toggleCloudifyPause(const std::shared_ptr<VirtualFilesystem>& folder);

// Cancels the folder's cloudify: a paused folder is resumed, a running one paused and resumed
// (10 ms for the woken walker and workers), then the state becomes cancelled, 10 ms later its
// waiting items are dropped, and `CoreMessage::CloudifyCancelled` goes out with only its uuid. The job sees
// the cancel and takes its stopped end. Blocks the caller for about 20 ms.
void cancelCloudify(const std::shared_ptr<VirtualFilesystem>& folder);

// Installs the two above as the configuration store's CloudifyControl (ConfigStore::
// toggleCloudifyPause / cancelCloudify by folder uuid). Called by the engine's start.
void installCloudifyControl();

}  // namespace nimbora
