// Choosing where a folder is presented when it is mounted at start.
#pragma once

#include <mutex>
#include <string>

namespace nimbora {

// Held by every mount from the choice of its mount point until its folder record is marked
// mounted, so that two folders starting at once never choose the same one. One for the process,
// made on first use and kept until exit. Taken with no tree lock and no store lock held; the
// store's locks are taken under it, and message 15 is posted under it.
std::recursive_mutex& mountPointLock();

enum class MountPointTest {
    kTaken,        // an existing folder, or one just created with its missing parents
    kFailed,       // an open folder has it, or it cannot be made a folder
    kUnusable,     // not an absolute path (":..." included): nothing is created relative to anything
    kMissingRoot,  // missing, and `mayCreate` was false: nothing was created
};

// Tests one candidate mount point (UTF-8). Call under mountPointLock().
MountPointTest testMountPoint(const std::string& candidate, bool mayCreate);

}  // namespace nimbora
