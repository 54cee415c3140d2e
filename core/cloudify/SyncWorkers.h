// Start of the workers that keep open folders current between the account's computers: the
// patch broadcaster (UUIDSyncThread), the file-manager refresher (OSUpdateThread) and the push
// channel (SyncThread). They live for the process; the core stop ends them by shutting their
// groups' queues down.
#pragma once

namespace nimbora {

// False when a worker could not be started.
bool startSyncWorkers();

}  // namespace nimbora
