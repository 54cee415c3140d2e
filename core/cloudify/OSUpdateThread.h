// The file-manager refresher: the one worker of the OSUpdateThread group. It takes the local paths
// of changed items from the group's queue (queueOSUpdate) in passes: every path waiting when a
// pass starts is reduced to the folder that shows it (an existing folder itself; a file, or a
// path that is gone, its parent folder), each such folder's open windows are refreshed once, and
// the worker rests 2 s before the next pass. So a burst of changes in one folder costs one
// refresh of it, and each folder is refreshed at most once every 2 s.
#pragma once

#include <chrono>

#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/ThreadGroup.h"

namespace nimbora {

class OSUpdateThread : public ThreadGroupThread<OSUpdateThread_ThreadGroup> {
  public:
    OSUpdateThread();

  protected:
    // Passes until the group's queue is shut down; paths still queued then are not refreshed.
    void run() override;
};

// Starts the process's one file-manager refresher; a later call starts nothing and answers as the
// first did. False when its thread could not be started. The worker lives for the process.
bool startOSUpdateThread();

// After the core stop: once the worker's run has returned (waited for until `deadline`), destroys
// it, which lets its finished thread go, and answers true; false, the worker kept, while it still
// runs.
bool releaseEndedOSUpdateThread(std::chrono::steady_clock::time_point deadline = {});

}  // namespace nimbora
