// The core's worker groups, each with its one queue (bounded to kWorkQueueCapacity items).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime/ConcurrentWorkQueue.h"
#include "core/runtime/DistinctWorkQueuePolicy.h"
#include "core/runtime/ThreadGroup.h"

namespace nimbora {

// Items of the block store's groups, defined by the block store.
struct PrefetchWork;
struct HEHKeypair;
struct VirtualizeFileData;

// The push channel of the sync server; its queue is never used.
struct SyncThread_ThreadGroup
    : ThreadGroup<SyncThread_ThreadGroup, BoundedFifoWorkQueue<std::shared_ptr<void*>>> {
    static std::string name() { return "SyncThread"; }
};

// Block read-ahead, smallest priority first.
struct BlockPrefetch_ThreadGroup
    : ThreadGroup<BlockPrefetch_ThreadGroup, BoundedPriorityWorkQueue<std::shared_ptr<PrefetchWork>>> {
    static std::string name() { return "BlockPrefetch"; }
};

// Background upload of written blocks, smallest priority first.
struct CloudWriter_ThreadGroup
    : ThreadGroup<CloudWriter_ThreadGroup, BoundedPriorityWorkQueue<std::shared_ptr<HEHKeypair>>> {
    static std::string name() { return "CloudWriter"; }
};

// Cloudify uploads, one sub-queue per folder uuid served in turn.
struct VirtualizeFile_ThreadGroup
    : ThreadGroup<VirtualizeFile_ThreadGroup,
                  BoundedRoundRobinWorkQueue<std::shared_ptr<VirtualizeFileData>>> {
    static std::string name() { return "VirtualizeFile"; }
};

// Folder uuids whose changes go to the account's other computers. A folder has at most one
// request waiting: a push for a folder already queued returns at once without queuing, so a push
// made under a tree lock never waits for the worker, which may itself wait for that lock.
struct UUIDSyncThread_ThreadGroup
    : ThreadGroup<UUIDSyncThread_ThreadGroup, BoundedDistinctFifoWorkQueue<std::shared_ptr<std::string>>> {
    static std::string name() { return "UUIDSyncThread"; }
};

// Local paths whose open file-manager windows are refreshed.
struct OSUpdateThread_ThreadGroup
    : ThreadGroup<OSUpdateThread_ThreadGroup, BoundedFifoWorkQueue<std::shared_ptr<std::filesystem::path>>> {
    static std::string name() { return "OSUpdateThread"; }
};

}  // namespace nimbora
