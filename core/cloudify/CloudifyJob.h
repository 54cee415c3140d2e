// The cloudify job: turns one local folder (or file) into a cloud folder on the calling thread,
// which it blocks until every file is uploaded or the job is stopped.
#pragma once

#include <cstdint>
#include <string>

#include "core/vfs/CloudifyJob.h"

namespace nimbora {

// Codes of CloudifyJobResult::errorCode beyond the tree's: the folder record could not be
// registered.
inline constexpr int kCloudifyNotRegistered = 7;

// Codes: 0 cloudified (the result holds the folder's tree), 1 stopped (cancelled or the core
// stopped), 3 a path left out of cloudify, 4 no path, 7 not registered.
CloudifyJobResult runCloudifyJob(const std::string& path, bool listInAccount, std::int32_t folderType);

}  // namespace nimbora
