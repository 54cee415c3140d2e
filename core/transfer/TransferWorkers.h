// Start of the transfer workers: the two read-ahead workers (BlockPrefetch) and the two background
// uploaders (CloudWriter). They live for the process; the core stop ends them by shutting their
// groups' queues down.
#pragma once

namespace nimbora {

// Starts two BlockPrefetch workers, then two CloudWriter workers, each right after its
// construction. The first call does it; later calls start nothing and answer as the first did.
// False when a worker could not be started (the others still run).
bool startTransferWorkers();

// For the end of a process, after the core stop: destroys each started worker whose run has
// returned, which lets its finished thread go (nothing is left unjoined); one that still runs is
// kept. True when none is kept. They are not started again.
bool releaseEndedTransferWorkers();

}  // namespace nimbora
