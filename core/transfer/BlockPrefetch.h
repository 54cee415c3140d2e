// The read-ahead workers. Nobody waits for them: a reader that needs a block before a worker has
// fetched it fetches it itself. Their items come from queueReadAhead (ReadAhead.h).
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
    // Fetches block items into "cache" (unless already there) and sends hint items with "PRE:".
    void run() override;
};

}  // namespace nimbora
