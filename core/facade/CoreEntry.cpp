/*
 * Answers the GUI's plain questions about identity, paths, search, cache and pending work, mostly
 * by passing them to the session's store, and adds folders received as share links. Adding a share
 * is the one long path: the link is cut into id and key, the manifest loaded, its description
 * checked, a uuid registered with the server, and only then is the tree committed and the record
 * added. Failures come back as empty strings or lists rather than as error codes.
 */
#include "core/facade/CoreEntry.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <system_error>

#include "core/blockstore/CacheAccessors.h"
#include "core/blockstore/CacheManager.h"
#include "core/cloudify/UUIDSyncThread.h"
#include "core/runtime/Analytics.h"
#include "core/runtime/BuildSettings.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/CoreMessages.h"
#include "core/runtime/CoreThreadGroups.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/TextUtils.h"
#include "core/runtime/UuidGenerator.h"
#include "core/runtime/WinLibrary.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/MachineID.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "core/transfer/BlockTransfer.h"
#include "core/vfs/EntryName.h"
#include "core/vfs/MirrorVFS.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

ConfigStore& entryStore() {
    return *SafeSingleton<ConfigStore>::instance();
}

// A share link ends in the manifest's block id, one separator character and the manifest's key.
constexpr std::size_t kLinkIdDigits = 64;
// Two runs of 64 digits and the separator make 129 characters, the shortest text that can hold
// both.
constexpr std::size_t kLinkTailLength = 2 * kLinkIdDigits + 1;
// A folder the server refuses under one uuid is offered under a fresh one, this many times in all.
constexpr int kSentFolderRegistrationAttempts = 10;

// True for an empty text as well, so the caller must fix the length first; addSentFilesystem
// passes slices of exactly 64 characters.
bool isHexDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Removes blanks and tabs anywhere in the text, not only at its ends. Line breaks stay, so a link
// ending in one is rejected later, when the key is tested for hex digits.
std::string withoutBlanksAndTabs(const std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if (c != ' ' && c != '\t') kept.push_back(c);
    }
    return kept;
}

// The header belongs to the tree and is changed only under the tree's lock, which is the same lock
// addSentFilesystem takes to read it.
void setTreeUuid(VirtualFilesystem& tree, const std::string& uuid) {
    std::lock_guard lock(tree.treeLock());
    tree.header().uuid = uuid;
}

}  // namespace

// A failed connection and a failed query both give "", and the uuid is cleared in case the query
// wrote something before it failed. hashPassword counts on this, as it then appends nothing to the
// password.
std::string lookupUserUuid(const std::string& email) {
    ServerConnectionLease lease;
    ServerConnection* connection = lease.get();
    std::string uuid;
    if (connection->connect()) {
        if (!connection->getUserUuid(email, uuid)) uuid.clear();
    }
    // One request per lease: the connection goes back closed.
    connection->close();
    lease.release();
    return uuid;
}

std::string getAccountId() {
    return entryStore().getUserUuid();
}

std::string getMachineId() {
    return currentMachineId();
}

bool isFolder(const std::string& path) {
    if (path.empty()) return false;
    const std::filesystem::path wide = toWidePath(path);
    std::error_code error;
    // The overload with an error code is used so that a missing or unreadable path gives false
    // instead of an exception; the library test then has the last word.
    if (std::filesystem::is_directory(wide, error)) return true;
    return WinLibrary(wide, false).isLibrary();
}

// The span only views the caller's bytes, which must stay valid until the call returns.
std::string droppedItemPath(std::string_view cida) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cida.data());
    return cidaItemPath(std::span<const std::uint8_t>(bytes, cida.size()));
}

std::string libraryDisplayName(const std::string& path) {
    if (path.empty()) return {};
    const WinLibrary library(toWidePath(path), false);
    if (!library.isLibrary()) return {};
    return wideToUtf8(library.displayName());
}

std::vector<SearchMatch> searchFiles(const std::string& uuid, const std::string& query) {
    // The cast gives null both for a folder that is not open and for an open one of another type,
    // so both yield no matches. The shared pointer keeps the tree alive during the search.
    const auto tree = std::dynamic_pointer_cast<VirtualFilesystem>(entryStore().getVirtualFilesystem(uuid));
    if (!tree) return {};
    return tree->search(query);
}

MountedFilesystemMap accountFolders() {
    return buildMountedFilesystemMap();
}

std::string addSentFilesystem(const std::string& link, const std::string& mountPoint) {
    // The link may come from any local program: only an id and a key of 64 hex digits each are
    // taken to the server.
    const std::string text = withoutBlanksAndTabs(link);
    if (text.size() < kLinkTailLength) return {};
    // Positions are counted from the end, so whatever precedes the tail does not matter. In a text
    // of 200 characters the id takes positions 71 to 134, the separator 135 and the key 136 to
    // 199.
    const std::string blockId = text.substr(text.size() - kLinkTailLength, kLinkIdDigits);
    const std::string key = text.substr(text.size() - kLinkIdDigits);
    if (!isHexDigits(blockId) || !isHexDigits(key)) return {};

    auto tree = std::make_shared<VirtualFilesystem>();
    if (!tree->loadManifest(blockId, key)) return {};

    FolderHeader header;
    {
        std::lock_guard lock(tree->treeLock());
        // Copied under the lock, so the fields can be read below without holding it.
        header = tree->header();
    }
    // The description names the folder's place in the product folder and its local path: one
    // that is no single usable name (empty, "..", holding "/") would lead elsewhere.
    if (!isValidEntryName(header.description)) {
        logWarning(LogCategory::Session)
            << "A received share is not added: its description \"" << escapedForLog(header.description)
            << "\" is no usable folder name";
        return {};
    }

    FilesystemInfo record = newFilesystemInfo();
    record.uuid = generateUuidString();
    record.mountPoint =
        mountPoint.empty() ? toNarrowString(productFolderPath(header.description)) : mountPoint;
    record.description = header.description;
    record.localPath = header.description;
    record.manifestBlockId = blockId;
    record.manifestKey = key;
    record.ownerUUID = header.ownerUUID;
    record.originUUID = header.originUUID;
    record.totalSize = header.totalSize;
    record.totalFiles = header.totalFiles;
    record.folderType = header.folderType;
    record.state = FileSystemState_NotMounted;
    record.active = true;
    // The tree's header and the record must carry the same uuid, since the tree is committed and
    // the record added separately. Each retry below therefore changes both.
    setTreeUuid(*tree, record.uuid);

    bool registered = false;
    for (int attempt = 0; attempt < kSentFolderRegistrationAttempts; ++attempt) {
        // The first attempt uses the uuid set above, so ten attempts mean that one and up to nine
        // fresh ones.
        if (attempt > 0) {
            record.uuid = generateUuidString();
            setTreeUuid(*tree, record.uuid);
        }
        registered = entryStore().registerFilesystemHash(record.uuid);
        if (registered) break;
    }
    if (!registered) {
        logWarning(LogCategory::Session) << "A received share is not added: the server took none of "
                                         << kSentFolderRegistrationAttempts << " folder names";
        return {};
    }

    SafeSingleton<Analytics>::instance()->addToCounter("TotalSendThisRecvBytes",
                                                       static_cast<std::int64_t>(record.totalSize));
    // Commit waits until the server has taken a uuid, so a refused share leaves no record in the
    // account. The GUI is notified last, when the new folder is already in the store.
    tree->commit();
    entryStore().addFilesystem(record, true);
    notifyCoreMessage(CoreMessage::FilesystemListChanged, "");
    return record.uuid;
}

bool clearDiskCache() {
    blockCache()->clear();
    SafeSingleton<Analytics>::instance()->addToCounter("ClearCacheCount", 1);
    return true;
}

std::uint64_t getDiskCacheLimit() {
    return entryStore().getCacheSizeLimit();
}

std::uint64_t getDiskCacheUsage() {
    return entryStore().getCacheUsage();
}

std::uint64_t setDiskCacheSize(std::uint64_t limit) {
    return entryStore().setCacheSize(limit);
}

int countPendingWork() {
    // Queued uploads count one by one, while mirror operations and transfers add at most 1 each.
    // With 3 uploads queued, 2 mirror operations, 5 transfers and 1 folder awaiting its manifest,
    // the answer is 3 + 1 + 1 + 1 = 6.
    int pending = static_cast<int>(CloudWriter_ThreadGroup::queue()->size());
    if (mirrorActivityCount().load() > 0) ++pending;
    if (activeTransferCount() > 0) ++pending;
    // Folders whose changes are not in a manifest on the server yet: until they are, the work
    // is not done, even with every block uploaded.
    return pending + pendingFolderUpdates();
}

std::string coreVersionString() {
    std::ostringstream text;
    // The date and time are those at which this source was compiled, so they stay the same in a
    // build that does not recompile it.
    text << "NimboraCore " << __DATE__ << " " << __TIME__ << "." << settings::kBuildNumber;
    return text.str();
}

}  // namespace nimbora
