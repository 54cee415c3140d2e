// Start of the cloudify engine: the upload workers, the job as the send links and the folder
// records reach it, the pause and cancel of the configuration store's commands, and the filter
// of paths never cloudified.
#pragma once

namespace nimbora {

// Starts `workerCount` upload workers (2 in the program) and installs the job and the hooks. The
// first call does it; later calls change nothing and answer as the first did. The workers live for
// the process. False when no worker could be started.
bool startCloudifyEngine(int workerCount);

}  // namespace nimbora
