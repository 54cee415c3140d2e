// The cloudify status registry: per folder uuid a scanning flag, a count of file results still
// due and the folder's accumulated progress values. One process-wide lock guards all of it and is
// held while a progress message is delivered, so the GUI sees the messages of all folders one at
// a time, in the order their values were merged.
//
// A lookup creates the folder's entry (false, 0, no values); entries live until the process ends.
// Each function takes the registry's lock for its whole run; the lock is not recursive, so a
// message callback must not post cloudify progress itself.
#pragma once

#include <map>
#include <string>

namespace nimbora {

// Core messages of a cloudify.
inline constexpr int kCloudifyStarting = 2;
inline constexpr int kCloudifyScanning = 3;
inline constexpr int kCloudifyProgress = 4;
inline constexpr int kCloudifyPaused = 5;
inline constexpr int kCloudifyDone = 6;
inline constexpr int kCloudifyCancelled = 7;

using ProgressValues = std::map<std::string, std::string>;

void setCloudifyScanning(const std::string& folderUuid);
void clearCloudifyScanning(const std::string& folderUuid);
void incrementPendingItems(const std::string& folderUuid);
void decrementPendingItems(const std::string& folderUuid);

// True while the folder's walker scans or file results are still due.
bool isCloudifyBusy(const std::string& folderUuid);

// Merges `values` into the folder's progress values, then, unless the core is stopping, delivers
// message `message` with all of the folder's values (dispatchCoreMessage) while still holding the
// registry's lock.
void postCloudifyProgress(const std::string& folderUuid, int message, const ProgressValues& values);

}  // namespace nimbora
