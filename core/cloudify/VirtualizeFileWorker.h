// The VirtualizeFile upload workers: each takes the next file of the shared cloudify queue,
// uploads it whole (BlockTransfer::virtualizeFile) and posts it back to its job's done queue with
// its status. A file of at most one block takes along the files of at most one block queued right
// behind it (up to 16, 4 MiB), which are uploaded together (BlockTransfer::virtualizeSmallFiles)
// so that they share their round trips.
#pragma once

#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/ThreadGroup.h"

namespace nimbora {

class VirtualizeFile final : public ThreadGroupThread<VirtualizeFile_ThreadGroup> {
  public:
    explicit VirtualizeFile(std::string name = {}) : ThreadGroupThread(std::move(name), 1) {}

  protected:
    void run() override;
};

// Starts `count` more workers (the only way workers are started). Returns how many started. The
// workers are kept in storage that is never destroyed, for as long as their threads may run.
int startVirtualizeFileWorkers(int count);

// After the core stop: when every started worker's run has returned, destroys the workers, which
// lets their finished threads go, and returns true; while one still runs, keeps them all and
// returns false.
bool releaseEndedVirtualizeFileWorkers();

}  // namespace nimbora
