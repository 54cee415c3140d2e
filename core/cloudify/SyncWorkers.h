// Start of the workers that keep open folders current between the account's computers: the
// patch broadcaster (UUIDSyncThread), the file-manager refresher (OSUpdateThread) and the push
// channel (SyncThread). They live for the process; the core stop ends them by shutting their
// groups' queues down.
#pragma once

#include <chrono>

namespace nimbora {

// Starts the three workers once per process; a later call starts nothing and answers true.
// False when a worker could not be started.
bool startSyncWorkers();

// How long the release waits for the three workers' runs to return after the stop: each returns
// within about a second of it (the push channel's read gives up within a second; the others
// leave with their shut-down queues and interrupted sleeps).
inline constexpr std::chrono::seconds kSyncWorkersEndPatience{10};

// For the end of a process, after the core stop: waits up to `patience` for the three workers'
// runs to return and destroys each that returned, which lets its finished thread go (nothing is
// left unjoined, and no thread of theirs still runs while the process ends); one that still runs
// then is kept. They are not started again.
void releaseSyncWorkers(std::chrono::milliseconds patience = kSyncWorkersEndPatience);

}  // namespace nimbora
