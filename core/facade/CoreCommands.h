// The core's commands on cloud folders: mount, move, pause, cancel and remove, and the orderly
// shutdown that unmounts every mounted folder before the core stops.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace nimbora {

// Commands run on a thread of their own (postCoreCommand); other values do nothing.
enum CoreMessages : int {
    kCoreCommandPause = 1,   // pause or resume the folder's cloudify
    kCoreCommandCancel = 2,  // cancel the folder's cloudify
    kCoreCommandRemove = 3,  // remove the folder from this computer (it stays mounted)
};
// Of the arguments only "uuid", the folder's uuid, is read.
using CoreCommandArguments = std::map<std::string, std::string>;

// Asks for a mount thread for the folder `uuid`: false when no record has that uuid. True when a
// thread was asked for, and also without one while the folder is mounted or a mount of it runs.
// The mount's outcome arrives later as core messages.
bool coreMount(const std::string& uuid);

// Moves the folder `uuid` to the mount point `path` (UTF-8) on this computer: a mounted folder is
// unmounted (not forced), waited for up to 5 s to leave its mount thread, `path` recorded as the
// folder's mount point here (MountPointRecord.h) and the folder mounted again there. A refused
// unmount, or a mount thread that does not end in time, leaves the folder where it is, not
// mounted again; the path is recorded all the same. Each failure is logged.
void changeMountPoint(const std::string& uuid, const std::string& path);

// Wraps the drive's mount-thread body so that coreMount knows which folders are being mounted.
// The core start installs it after the drive's hooks.
void installMountTracking();
// Whether a mount thread of the folder `uuid` was asked for by coreMount or runs now.
bool mountThreadRunning(const std::string& uuid);
// Waits up to `timeout` until no mount thread of the folder runs: true then (at once when none
// did), false when one still runs after `timeout`.
bool waitForMountThreadEnd(const std::string& uuid, std::chrono::milliseconds timeout);

// Runs `command` on a detached thread of its own; false when no thread could be made.
bool postCoreCommand(CoreMessages command, const CoreCommandArguments& arguments);
// The command thread's body.
void runCoreCommand(CoreMessages command, CoreCommandArguments arguments);

// Waits up to a second for running remove commands, unmounts every mounted folder and stops the
// core. False, with the core still running, when a folder refused to unmount and `forced` is
// false; true once the core is stopped (now or by an earlier call).
bool coreShutdown(bool forced);

}  // namespace nimbora
