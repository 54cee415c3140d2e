// The folder records as the GUI sees them: the map `CoreMessage::FilesystemListChanged` carries, and the
// record changes that post `CoreMessage::FilesystemListChanged` once made. Each runs the GUI's callback on
// the calling thread, which therefore holds no folder tree's lock (ConfigStore.h, lock rule).
#pragma once

#include <string>
#include <string_view>

#include "core/runtime/CoreMessages.h"
#include "core/runtime/FilesystemInfo.h"

namespace nimbora {

// The server's name of a folder: 64 lowercase hex digits of the SHA-256 of the uuid's bytes.
std::string folderFsid(std::string_view uuid);

// The payload of `CoreMessage::FilesystemListChanged`: every record that is neither in state 5 nor removed,
// in uuid order, its mountPoint replaced by its mountedPath. Built from a copy of the records. The store
// installs it as the `CoreMessage::FilesystemListChanged` map builder when it is made.
MountedFilesystemMap buildMountedFilesystemMap();

// `CoreMessage::FilesystemListChanged` to the GUI's filesystem callback, when one is registered.
void notifyMountedFilesystemsChanged();

// ConfigStore::setFilesystemState, then `CoreMessage::FilesystemListChanged`.
void setFilesystemStateAndNotify(const std::string& uuid, FileSystemState state);

// ConfigStore::removeFilesystem (without deleting on the server), then `CoreMessage::FilesystemListChanged`.
void removeFilesystemRecord(const std::string& uuid, bool uploadConfig);

// ConfigStore::addFilesystem without a synchronisation (an existing record stays), then
// `CoreMessage::FilesystemListChanged`.
void updateFilesystemRecord(const FilesystemInfo& record);

}  // namespace nimbora
