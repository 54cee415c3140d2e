// Start of the workers that keep open folders current between the account's computers: the
// patch broadcaster (UUIDSyncThread), the file-manager refresher (OSUpdateThread) and the push
// channel (SyncThread). They live for the process; the core stop ends them by shutting their
// groups' queues down.
#pragma once

namespace nimbora {

// Starts the three workers once per process; a later call starts nothing and answers true.
// False when a worker could not be started.
bool startSyncWorkers();

// For the end of a process, after the core stop: destroys each of the three workers whose run
// has returned, which lets its finished thread go (nothing is left unjoined); one that still runs
// is kept. They are not started again.
void releaseSyncWorkers();

}  // namespace nimbora
