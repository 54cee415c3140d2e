// The VirtualizeFile upload workers: each takes the next file of the shared cloudify queue,
// uploads it whole (BlockTransfer::virtualizeFile) and posts it back to its job's done queue with
// its status.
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

// Starts `count` workers, which live for the process. Returns how many started.
int startVirtualizeFileWorkers(int count);

}  // namespace nimbora
