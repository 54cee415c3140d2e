// Core messages: numbered reports posted by core threads to the two callbacks the GUI registers.
#pragma once

#include <map>
#include <string>

#include "core/runtime/FilesystemInfo.h"

namespace nimbora {

// The numbers the core posts; it posts no others.
struct CoreMessage {
    // Arguments: the folder's progress map ("uuid", "startPath", "sentBytes", "totalBytes", "queuedBytes").
    static constexpr int CloudifyStarting = 2;
    static constexpr int CloudifyScanning = 3;
    static constexpr int CloudifyProgress = 4;
    static constexpr int CloudifyPaused = 5;
    static constexpr int CloudifyDone = 6;
    static constexpr int CloudifyCancelled = 7;
    // Arguments: "uuid", "message".
    static constexpr int MountFailed = 12;
    // Part of a folder is not synced (it is nested too deep); the rest syncs. Arguments: "uuid",
    // "fsname", "message".
    static constexpr int FolderTooDeep = 13;
    // Delivered to the filesystem callback with the folders map built at delivery.
    static constexpr int FilesystemListChanged = 15;
    // Arguments: "uuid", "mountPoint".
    static constexpr int MountPointChanged = 25;
};

using CoreMessageArguments = std::map<std::string, std::string>;
// Folder uuid to record, ordered by uuid.
using MountedFilesystemMap = std::map<std::string, FilesystemInfo>;

// Both callbacks run synchronously on whatever core thread posts, possibly on several at once;
// the callee owns its copy of the map.
using CoreStateCallBack = void (*)(int message, CoreMessageArguments arguments);
using CoreFSCallBack = void (*)(int message, MountedFilesystemMap folders);

// Set by the GUI bridge before the core starts.
void setCoreStateCallBack(CoreStateCallBack callBack) noexcept;
void setCoreFSCallBack(CoreFSCallBack callBack) noexcept;
// The filesystem callback, or null; for posters that deliver `CoreMessage::FilesystemListChanged` themselves.
CoreFSCallBack coreFSCallBack() noexcept;

// Builds the map of the account's folders that `CoreMessage::FilesystemListChanged` carries. The server
// session installs its builder when its configuration store is created; until then the map is empty.
using MountedFilesystemMapBuilder = MountedFilesystemMap (*)();
void setMountedFilesystemMapBuilder(MountedFilesystemMapBuilder builder) noexcept;

// `CoreMessage::FilesystemListChanged` goes to the filesystem callback only, with the folders map built now
// (the arguments are not used); an exception from building the map or from that callback reaches the poster.
// Every other message goes to the state callback only; a standard exception from it is dropped.
// A message whose callback is not set is dropped silently.
void dispatchCoreMessage(int message, CoreMessageArguments arguments);

// Posts `message` with the single argument "default" = value.
void notifyCoreMessage(int message, std::string value);

}  // namespace nimbora
