/*
 * Turns a local folder into an ordinary, Sync or Backup cloud folder; the three requests differ
 * only in the folder type they pass on and in the library test. Each brings the path into the
 * job's form with cloudifyJobPath, compares it with the mount points of the account's folders, and
 * reaches the job only when that check answers 0. No state is kept here: the mount points are read
 * afresh for each check.
 */
#include "core/facade/CloudifyRequests.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "core/cloudify/CloudifyJob.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/PathText.h"
#include "core/runtime/WinLibrary.h"
#include "core/session/FolderRecords.h"
#include "core/vfs/MirrorPaths.h"

namespace nimbora {
namespace {

constexpr std::int32_t kRequestRegularFolderType = 0;
constexpr std::int32_t kRequestSyncFolderType = 4;
constexpr std::int32_t kRequestBackupFolderType = 5;

bool isLibraryPath(const std::string& path) {
    return !path.empty() && WinLibrary(toWidePath(path), false).isLibrary();
}

// A folder path in lexical normal form without a trailing "/": the form of both sides of a test.
std::filesystem::path comparable(const std::string& path) {
    return withoutTrailingSlash(toWidePath(path).lexically_normal());
}

// True when `candidate` is `root` or lies below it, element by element; never for a candidate
// that is a shell library.
bool isAtOrBelow(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    if (root.empty() || candidate.empty()) return false;
    if (isLibraryPath(toNarrowString(candidate))) return false;
    // The length test must come first, because std::equal reads as many elements of candidate as
    // root has. Comparing whole elements keeps C:\Database from counting as below C:\Data: both
    // have three elements, and the last ones differ.
    const auto rootElements = std::distance(root.begin(), root.end());
    if (std::distance(candidate.begin(), candidate.end()) < rootElements) return false;
    return std::equal(root.begin(), root.end(), candidate.begin());
}

int runChecked(const std::string& path, std::int32_t folderType) {
    const std::string folder = cloudifyJobPath(path);
    if (const int collision = checkCloudifyCollision(folder); collision != kCloudifyNoCollision)
        return collision;
    return runCloudifyJob(folder, true, folderType).errorCode;
}

}  // namespace

int checkCloudifyCollision(const std::string& path) {
    const std::filesystem::path folder = toWidePath(cloudifyJobPath(path));
    for (const auto& [uuid, record] : buildMountedFilesystemMap()) {
        if (record.state == FileSystemState_Removing || record.state == FileSystemState_Removed ||
            record.removed) {
            continue;
        }
        if (record.mountPoint.empty()) continue;  // not presented on this computer
        const std::filesystem::path mount = comparable(record.mountPoint);
        // Equality is tested before the at-or-below test, which also holds for equal paths and
        // would answer 2 instead of 6 for a folder still being cloudified.
        if (folder.native() == mount.native()) {
            const bool running = record.state == FileSystemState_CloudifyingForShareLink ||
                                 record.state == FileSystemState_CloudifyingZededuvi;
            return running ? kCloudifyStillRunning : kCloudifyCollides;
        }
        if (isAtOrBelow(mount, folder) || isAtOrBelow(folder, mount)) return kCloudifyCollides;
    }
    return kCloudifyNoCollision;
}

int cloudifyFolder(const std::string& path) {
    return runChecked(path, kRequestRegularFolderType);
}

int syncFolder(const std::string& path) {
    // Tested before the collision check, so a library answers 3 whatever the mount points are;
    // cloudifyFolder has no such test and passes a library on to the check.
    if (isLibraryPath(cloudifyJobPath(path))) return kCloudifyLibraryRefused;
    return runChecked(path, kRequestSyncFolderType);
}

int backupFolder(const std::string& path) {
    if (isLibraryPath(cloudifyJobPath(path))) return kCloudifyLibraryRefused;
    return runChecked(path, kRequestBackupFolderType);
}

}  // namespace nimbora
