// The patch broadcaster: the one worker of the UUIDSyncThread group. It takes requests (folder
// uuids: a folder's tree changed) from the group's queue and, once a second at most per folder,
// sends the folder's pending changes to the account's other computers as a patch and, on a later
// round, uploads the folder's whole manifest.
//
// Rounds: the worker sleeps a second, takes every waiting request, then acts on each folder that
// is due. A folder is due 2 s after the round that took its last request, or 7 s after the last
// action on it while requests keep coming; a folder never acted on is due at once. An action is
// the patch when a request came since the last patch, else the manifest upload when one is owed
// (a failed upload is owed again). While it acts on a folder the worker holds the folder's tree
// lock and then its tracker's lock, through the patch's build, its broadcast, the manifest's
// build, its local record and its upload: the folder's drive and mirror wait meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/ThreadGroup.h"

namespace nimbora {

class UUIDSyncThread : public ThreadGroupThread<UUIDSyncThread_ThreadGroup> {
  public:
    UUIDSyncThread();

  protected:
    // Rounds until the core stops, or until a round finds the group's queue shut down (the
    // folders due in that round are still handled).
    void run() override;
};

// Starts the process's one patch broadcaster; a later call starts nothing and answers as the
// first did. False when its thread could not be started. The worker lives for the process.
bool startUUIDSyncThread();

// Folders whose changes the server has not had yet: requests waiting for the worker and folders
// it still owes a patch or a manifest upload (a failed upload stays owed). 0 once every change
// recorded so far is in a manifest on the server, or its folder was closed.
int pendingFolderUpdates();

// After the core stop: once the worker's run has returned (waited for until `deadline`), destroys
// it, which lets its finished thread go, and answers true; false, the worker kept, while it still
// runs.
bool releaseEndedUUIDSyncThread(std::chrono::steady_clock::time_point deadline = {});

// Test-only settings of the patch broadcaster; never a user setting. The defaults are the
// worker's own timing and no hooks.
struct UUIDSyncThreadTesting {
    std::chrono::milliseconds round{1000};        // the sleep before each round
    std::chrono::milliseconds quietPeriod{2000};  // due this long after the round of the last request
    std::chrono::milliseconds forcePeriod{7000};  // due this long after the last action on a folder
    // Called with the folder uuid when the worker is about to take a due folder's locks.
    std::function<void(const std::string& folderUuid)> beforeFolderLocks;
    // Called with both locks held, just before a patch is broadcast (`patch` true; `bytes` the
    // patch) or a manifest uploaded (`patch` false; `bytes` the manifest). A hook that waits holds
    // that send, with the folder's locks.
    std::function<void(const std::string& folderUuid, bool patch, const std::string& bytes)> beforeSend;
};

// Installs `testing`: its timing for the rounds that start from now on, its hooks at once. The
// hooks run under the settings' lock, so once this returns no hook of the settings it replaced
// runs any more; a hook must not call it. A default-made one restores the worker's own timing.
void setUUIDSyncThreadTesting(UUIDSyncThreadTesting testing);

}  // namespace nimbora
