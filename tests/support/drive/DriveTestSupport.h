// A cloud folder on a real drive for the drive's tests: the local service with one account signed
// in, the transfer workers the drive's reads and writes use, a folder built from a local tree and
// committed, and its drive mounted on a thread of the test's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/vfs/VirtualFilesystem.h"
#include "tests/support/service/LocalService.h"

namespace nimbora::test {

// The local service, started on first use with one account signed in through the configuration
// store; stopped by stopDriveTestService (the test program's main, after the last test).
LocalService& driveTestService();
void stopDriveTestService();

// Starts the core's two BlockPrefetch and two CloudWriter workers (core/transfer's
// startTransferWorkers), once per process; they run until stopTransferWorkers. False when a
// worker did not start.
bool startTransferWorkers();

// Shuts the core down as its stop does for these workers: the shutdown registry, the two groups'
// queues and every sleep; then waits (at most a minute) until no worker runs, so that none is
// still at work while the process's statics are destroyed. For the end of a test program.
void stopTransferWorkers();

// Empties the queues no worker of the tests serves: the folders queued to send their changes and
// the paths queued for file-manager refreshes.
void drainFolderQueues();

// A folder made of the files and folders under `tree` (each file uploaded with
// BlockTransfer::virtualizeFile, its mtime the local file's), committed to the service and given a record in
// the configuration store (state 0, `folderType`, `description`, mount point `mountPoint`). Throws
// std::runtime_error when an upload or the commit fails.
std::shared_ptr<VirtualFilesystem> buildFolder(const std::filesystem::path& tree, std::int32_t folderType,
                                               const std::string& description, const std::string& mountPoint);

// The folder's drive, mounted with the drive's mountVirtualDrive on a thread of its own (the
// folder is marked mounted for its length, as the mount at start does). The destructor unmounts
// with force when the drive is still mounted, and joins.
class DriveMount {
  public:
    DriveMount(std::shared_ptr<VirtualFilesystem> folder, std::string mountPoint,
               std::string displayName = "Drive");
    ~DriveMount();
    DriveMount(const DriveMount&) = delete;
    DriveMount& operator=(const DriveMount&) = delete;

    // True once the drive is filed, its media mounted and its start over (at most `seconds`):
    // the mount itself no longer uses the mounted folder. False when the mount ended first or
    // the time passed.
    bool waitMounted(int seconds = 30);
    // True once mountVirtualDrive returned (at most `seconds`).
    bool waitEnded(int seconds = 30);
    bool ended() const { return ended_.load(); }
    // mountVirtualDrive's result; valid once ended.
    int result() const { return result_.load(); }
    std::filesystem::path path() const { return folder_->mountPoint(); }
    VirtualFilesystem& folder() const { return *folder_; }

  private:
    std::shared_ptr<VirtualFilesystem> folder_;
    std::string requested_;
    std::atomic<bool> ended_{false};
    std::atomic<int> result_{0};
    std::thread thread_;
};

}  // namespace nimbora::test
