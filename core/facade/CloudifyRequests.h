// The cloudify requests of the GUI: a local folder becomes a cloud folder of the account, an
// ordinary one, a Sync folder or a Backup folder. Each first checks the path against the
// account's folders on this computer, then runs the cloudify job on the calling thread, which it
// blocks until the job ends.
#pragma once

#include <string>

#include "core/cloudify/CloudifyJob.h"

namespace nimbora {

// Codes of the requests beyond the job's (core/cloudify/CloudifyJob.h: 0, 1, 3, 4, 5, 7, 8).
inline constexpr int kCloudifyNoCollision = 0;
// The path is an existing folder's mount point, lies below one, or holds one.
inline constexpr int kCloudifyCollides = 2;
// Sync or Backup: the path is a shell library.
inline constexpr int kCloudifyLibraryRefused = 3;
// The path is exactly the mount point of a folder whose cloudify still runs.
inline constexpr int kCloudifyStillRunning = 6;

// Checks `path`, in the form the job takes it (cloudifyJobPath), against the mount points on
// this computer of the account's folders that are neither removed nor being removed:
// 6 for the mount point of a folder still being cloudified, 2 for another's mount point, a path
// below one, or a path holding one (element by element, letter case counts; a shell library is
// neither below nor holding one), else 0. Creates nothing.
int checkCloudifyCollision(const std::string& path);

// The check, then the job with the folder listed in the account; the job's code.
int cloudifyFolder(const std::string& path);
// The same for a Sync (Backup) folder; a shell library is refused with 3 before the check.
int syncFolder(const std::string& path);
int backupFolder(const std::string& path);

}  // namespace nimbora
