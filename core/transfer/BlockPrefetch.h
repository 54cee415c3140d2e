// The read-ahead workers. Nobody waits for their queue: a reader that needs a block no worker
// fetches yet fetches it itself, and one that needs the block a worker is fetching waits for that
// fetch (BlockFetchOwners.h). Their items come from queueReadAhead (ReadAhead.h).
#pragma once

#include "core/runtime/CoreThreadGroups.h"
#include "core/transfer/PrefetchWork.h"

namespace nimbora {

// A worker of BlockPrefetch_ThreadGroup. The core start makes two and never destroys them; they
// end when the group's queue is shut down, dropping what is still queued.
class BlockPrefetch : public ThreadGroupThread<BlockPrefetch_ThreadGroup> {
  public:
    BlockPrefetch() : ThreadGroupThread("", 0) {}

  protected:
    // Fetches block items into "cache" (unless already there or in flight) and sends hint items
    // with "PRE:".
    void run() override;
};

}  // namespace nimbora
