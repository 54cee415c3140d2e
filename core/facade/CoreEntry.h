// The core's plain entry functions for the GUI: identity, folder paths and search, received
// shares, the block cache, pending work and the version. Each runs on the caller's thread and
// answers from the core's stores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/CoreMessages.h"
#include "core/vfs/SearchMatch.h"

namespace nimbora {

// The account's user uuid for `email` from the server, "" when unknown or unreachable.
std::string lookupUserUuid(const std::string& email);
// The signed-in account's user uuid.
std::string getAccountId();
// This computer's machine id.
std::string getMachineId();

// True when `path` names an existing directory or a shell library.
bool isFolder(const std::string& path);
// The file-system path of the first item of a dropped shell item list, "" when it has none.
std::string droppedItemPath(std::string_view cida);
// The display name of the shell library at `path`, "" when `path` is empty or no library.
std::string libraryDisplayName(const std::string& path);
// Paths in the open folder `uuid` matching `query`, each with its kind; none when the folder is
// not open.
std::vector<SearchMatch> searchFiles(const std::string& uuid, const std::string& query);

// The account's folders as `CoreMessage::FilesystemListChanged` carries them (empty before the session's
// store exists).
MountedFilesystemMap accountFolders();

// Adds the cloud folder behind a received share link as a new folder of the account, not yet
// mounted; `mountPoint` "" places it in the product folder under its description. The new
// folder's uuid, "" when the link is malformed, its manifest cannot be loaded, its description is
// no usable name, or the server refuses it.
std::string addSentFilesystem(const std::string& link, const std::string& mountPoint);

// The "cache" block store: empty it (always true), its limit and usage in bytes, a new limit
// (the excess is freed first; answers the limit now in force).
bool clearDiskCache();
std::uint64_t getDiskCacheLimit();
std::uint64_t getDiskCacheUsage();
std::uint64_t setDiskCacheSize(std::uint64_t limit);

// Uploads waiting, plus one for a mirror operation and one for a block transfer in progress,
// plus the folders whose changes the server has not had in a manifest yet.
int countPendingWork();

// "NimboraCore <build date> <build time>.<build number>".
std::string coreVersionString();

}  // namespace nimbora
