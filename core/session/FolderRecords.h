// The folder records as the GUI sees them: the map core message 15 carries, and the record
// changes that post message 15 once made. Each runs the GUI's callback on the calling thread,
// which therefore holds no folder tree's lock (ConfigStore.h, lock rule).
#pragma once

#include <string>
#include <string_view>

#include "core/runtime/CoreMessages.h"
#include "core/runtime/FilesystemInfo.h"

namespace nimbora {

// The server's name of a folder: 64 lowercase hex digits of the SHA-256 of the uuid's bytes.
std::string folderFsid(std::string_view uuid);

// The payload of message 15: every record that is neither in state 5 nor removed, in uuid order,
// its mountPoint replaced by its mountedPath. Built from a copy of the records. The store
// installs it as the message-15 map builder when it is made.
MountedFilesystemMap buildMountedFilesystemMap();

// Message 15 to the GUI's filesystem callback, when one is registered.
void notifyMountedFilesystemsChanged();

// ConfigStore::setFilesystemState, then message 15.
void setFilesystemStateAndNotify(const std::string& uuid, FileSystemState state);

// ConfigStore::removeFilesystem (without deleting on the server), then message 15.
void removeFilesystemRecord(const std::string& uuid, bool uploadConfig);

// ConfigStore::addFilesystem without a synchronisation (an existing record stays), then
// message 15.
void updateFilesystemRecord(const FilesystemInfo& record);

}  // namespace nimbora
