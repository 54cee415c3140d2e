// A folder's manifest kept in its three places (the local record in the folder logs, the server's
// copy under the fsid, a manifest block), the opening of a folder from them and the merge of
// manifests other computers wrote.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/blockstore/FolderLogs.h"
#include "core/runtime/Log.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/AccountKeyDecryption.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/transfer/BlockTransfer.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

ConfigStore& manifestStore() {
    return *SafeSingleton<ConfigStore>::instance();
}

// A temporary tree of the same folder type, private to the calling thread.
std::unique_ptr<VirtualFilesystem> temporaryTree(std::int32_t folderType) {
    auto tree = std::make_unique<VirtualFilesystem>();
    std::lock_guard lock(tree->treeLock());
    tree->header().folderType = folderType;
    return tree;
}

// Of several entries of one uuid, the last one stays, as an index filled in this order keeps it.
// `hashes` holds each entry's uuid hash, taken where the entry was read. An open-addressing table
// of positions (twice as many slots as entries, so probes stay short) finds the repeats in one
// pass; a later entry of a uuid takes the slot of the earlier, which is marked superseded.
void keepLastOfEachUuid(std::vector<VFSEntryPtr>& entries, const std::vector<std::size_t>& hashes) {
    constexpr std::uint32_t kEmpty = 0;  // slots hold a position + 1
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(2 * entries.size(), 16));
    const std::size_t mask = slots - 1;
    std::vector<std::uint32_t> table(slots, kEmpty);
    std::vector<bool> superseded(entries.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t slot = hashes[i] & mask;; slot = (slot + 1) & mask) {
            const std::uint32_t held = table[slot];
            if (held == kEmpty) {
                table[slot] = static_cast<std::uint32_t>(i + 1);
                break;
            }
            const std::size_t earlier = held - 1;
            if (hashes[earlier] == hashes[i] && entries[earlier]->uuid == entries[i]->uuid) {
                superseded[earlier] = true;
                table[slot] = static_cast<std::uint32_t>(i + 1);
                any = true;
                break;
            }
        }
    }
    if (!any) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!superseded[i]) entries[kept++] = std::move(entries[i]);
    }
    entries.resize(kept);
}

}  // namespace

std::string VirtualFilesystem::saveLocalManifest(std::string bytes) {
    std::optional<BuiltManifest> built;
    {
        std::lock_guard lock(treeLock_);
        if (bytes.empty()) {
            built = buildManifest();
            bytes = built->bytes;
        }
        // Writes of one folder's record are kept apart by the tree lock.
        writeFolderLog(bytes);
    }
    if (built) manifestStore().setFilesystemSizes(built->uuid, built->totalSize, built->totalFiles);
    return bytes;
}

bool VirtualFilesystem::commit() {
    const std::string bytes = saveLocalManifest({});
    return manifestStore().uploadManifest(folderUuid(), bytes, true);
}

bool VirtualFilesystem::loadLocalManifest(const std::string& uuid) {
    const std::optional<FolderLogs> logs = manifestStore().accountFolderLogs();
    if (!logs) return false;
    const std::string bytes = logs->readVelkLog(uuid);
    if (bytes.empty()) return false;
    VFSDirectoryMap table = parseManifest(bytes);
    if (table.empty()) {
        // A record that does not parse is no record: the folder opens from elsewhere.
        logError(LogCategory::Sync) << "Folder " << uuid
                                    << ": its local manifest does not parse; it is not used";
        return false;
    }
    const std::vector<std::string> journalled = logs->readJournal(uuid);
    {
        std::lock_guard lock(treeLock_);
        directories_ = std::move(table);
        header_.uuid = uuid;
    }
    uuidSync_.adoptChildren(uuid, *this);
    if (!journalled.empty()) {
        std::lock_guard lock(treeLock_);
        const std::size_t applied = replayJournal(journalled);
        logInfo(LogCategory::Sync) << "Folder " << uuid << ": " << applied << " of " << journalled.size()
                                   << " changes of its journal replayed";
        // The server has not seen the replayed changes: the merge below uploads the tree.
        if (applied > 0) header_.changeid.clear();
        foldJournal();
    }
    loadFromServer();
    std::lock_guard lock(treeLock_);
    header_.manifestBlockId.clear();
    return true;
}

void VirtualFilesystem::loadFromServer() {
    const std::string uuid = folderUuid();
    std::int32_t folderType = 0;
    {
        std::lock_guard lock(treeLock_);
        folderType = header_.folderType;
    }
    const std::unique_ptr<VirtualFilesystem> server = temporaryTree(folderType);
    bool serverHasNone = false;
    if (!server->loadFolderManifest(folderFsid(uuid), uuid, server->directories(), &serverHasNone)) {
        if (serverHasNone) uploadManifestTheServerLacks();
        return;
    }
    server->uuidSync().adoptChildren(uuid, *server);
    bool differs = false;
    {
        std::lock_guard lock(treeLock_);
        mergeFrom(*server);
        std::lock_guard serverLock(server->treeLock());
        differs = header_.changeid != server->header().changeid;
    }
    // The server has not seen this tree: upload it once, after the lock is released.
    if (!differs) return;
    const std::string bytes = saveLocalManifest({});
    if (!bytes.empty()) manifestStore().uploadManifest(uuid, bytes, true);
}

void VirtualFilesystem::uploadManifestTheServerLacks() {
    const std::string uuid = folderUuid();
    logWarning(LogCategory::Sync) << "Folder " << uuid
                                  << ": the server holds no manifest of it; this computer's is uploaded";
    const std::string bytes = saveLocalManifest({});
    if (bytes.empty() || manifestStore().uploadManifest(uuid, bytes, true)) return;
    // Owed from now on: the patch broadcaster sends it again until the server takes it.
    scheduleUuidSync();
}

bool VirtualFilesystem::loadFolderManifest(const std::string& serverId, const std::string& decryptionUuid,
                                           VFSDirectoryMap& target, bool* serverHasNone) {
    if (serverId.empty()) return false;
    bool absent = false;
    const std::string payload = manifestStore().fetchManifest(serverId, absent);
    if (serverHasNone != nullptr) *serverHasNone = absent;
    if (payload.empty() || decryptionUuid.empty()) return false;
    const std::string plaintext = decryptWithAccountKey(decryptionUuid, payload);
    if (plaintext.empty()) {
        logError(LogCategory::Sync) << "Folder " << decryptionUuid
                                    << ": the server's manifest does not decrypt; it is not used";
        return false;
    }
    VFSDirectoryMap table = parseManifest(plaintext);
    if (table.empty()) {
        logError(LogCategory::Sync) << "Folder " << decryptionUuid
                                    << ": the server's manifest does not parse; it is not used";
        return false;
    }
    std::lock_guard lock(treeLock_);
    target = std::move(table);
    header_.manifestBlockId.clear();
    header_.manifestKey.clear();
    return true;
}

bool VirtualFilesystem::loadManifest(const std::string& blockIdHex, const std::string& keyHex) {
    if (blockIdHex.empty() || keyHex.empty()) return false;
    std::string plaintext;
    {
        BlockTransfer transfer;
        if (!transfer.getBlockByHexId(blockIdHex, keyHex, plaintext) || plaintext.empty()) return false;
    }
    VFSDirectoryMap table = parseManifest(plaintext);
    if (table.empty()) {
        logError(LogCategory::Sync) << "The manifest block " << blockIdHex
                                    << " does not parse; the tree is kept";
        return false;
    }
    std::string uuid;
    {
        std::lock_guard lock(treeLock_);
        directories_ = std::move(table);
        header_.manifestBlockId = blockIdHex;
        header_.manifestKey = keyHex;
        uuid = header_.uuid;
    }
    uuidSync_.adoptChildren(uuid, *this);
    return true;
}

bool VirtualFilesystem::openFolderManifest(const FilesystemInfo& record) {
    const std::string& uuid = record.uuid;
    if (!loadLocalManifest(uuid)) {
        // A manifest that older configurations kept as a text value.
        const std::string kept = manifestStore().getValue(uuid);
        VFSDirectoryMap table = kept.empty() ? VFSDirectoryMap() : parseManifest(kept);
        bool loaded = !table.empty();
        if (loaded) {
            std::lock_guard lock(treeLock_);
            directories_ = std::move(table);
            header_.manifestBlockId.clear();
        } else {
            loaded = loadFolderManifest(folderFsid(uuid), uuid, directories_) ||
                     loadManifest(record.manifestBlockId, record.manifestKey);
        }
        if (loaded) {
            {
                std::lock_guard lock(treeLock_);
                header_.uuid = uuid;
            }
            uuidSync_.adoptChildren(uuid, *this);
        }
    }
    std::lock_guard lock(treeLock_);
    return !directories_.empty();
}

void VirtualFilesystem::reloadManifest(std::int32_t index) {
    if (!mounted()) return;
    std::string blockId;
    std::string key;
    {
        std::lock_guard lock(treeLock_);
        const std::int32_t shown = header_.selectedVersion;
        if (shown > 0 ? index == shown : index == 0) return;
        if (index == -1 || index == 0) {
            blockId = header_.manifestBlockId;
            key = header_.manifestKey;
        } else if (index > 0 && static_cast<std::size_t>(index) < header_.versionHistory.size()) {
            const ManifestVersion& version = header_.versionHistory[static_cast<std::size_t>(index)];
            blockId = version.blockId;
            key = version.key;
        } else {
            return;
        }
    }
    if (blockId.empty()) return;
    // The block is fetched and parsed before the tree lock is taken to install it.
    if (!loadManifest(blockId, key)) return;
    std::lock_guard lock(treeLock_);
    header_.selectedVersion = index > 0 ? index : -1;
}

void VirtualFilesystem::mergeServerManifest(const std::string& bytes) {
    std::int32_t folderType = 0;
    {
        std::lock_guard lock(treeLock_);
        folderType = header_.folderType;
    }
    const std::unique_ptr<VirtualFilesystem> received = temporaryTree(folderType);
    const std::optional<UUIDSyncManager::MergeOffer> offer = received->readMergeOffer(bytes);
    if (!offer) {
        logError(LogCategory::Sync) << "Folder " << folderUuid()
                                    << ": a manifest from another computer does not parse; nothing is merged";
        return;
    }
    mergeOffer(*offer);
}

void VirtualFilesystem::replaceTreeFromManifest(const std::string& bytes) {
    VFSDirectoryMap table = parseManifest(bytes);
    std::string uuid;
    {
        std::lock_guard lock(treeLock_);
        directories_ = std::move(table);
        uuid = header_.uuid;
    }
    uuidSync_.adoptChildren(uuid, *this);
}

std::optional<UUIDSyncManager::MergeOffer> VirtualFilesystem::readMergeOffer(const std::string& bytes) {
    VFSDirectoryMap table = parseManifest(bytes);
    if (table.empty()) return std::nullopt;
    UUIDSyncManager::MergeOffer offer;
    offer.deletions = uuidSync_.copyDeleteList();
    // The table stays in this tree, released with it after the merge: a release frees some
    // hundreds of thousands of blocks, and the allocator sorts freed blocks out at the next
    // allocations, which must not be the merge's under the open tree's lock.
    std::lock_guard lock(treeLock_);
    directories_ = std::move(table);
    std::size_t count = 0;
    for (const auto& [dir, names] : directories_) count += names.size();
    offer.entries.reserve(count);
    std::vector<std::size_t> hashes;
    hashes.reserve(count);
    const std::hash<std::string_view> hash;
    for (const auto& [dir, names] : directories_) {
        const VFSEntryPtr dirEntry = dir.spelling() == "/" ? nullptr : getEntry(dir.spelling());
        for (const auto& [name, entry] : names) {
            if (!entry) continue;
            if (entry->parentUUID.empty() && dirEntry && dirEntry->uuid != entry->uuid) {
                entry->parentUUID = dirEntry->uuid;
            }
            if (entry->name.empty()) continue;
            offer.entries.push_back(entry);
            hashes.push_back(hash(entry->uuid));
        }
    }
    keepLastOfEachUuid(offer.entries, hashes);
    return offer;
}

int VirtualFilesystem::mergeOffer(const UUIDSyncManager::MergeOffer& offer) {
    std::lock_guard lock(treeLock_);
    const std::shared_ptr<FolderMirror> attached = mirrored() ? mirror() : nullptr;
    int taken = 0;
    try {
        taken = uuidSync_.mergeOffer(offer);
    } catch (...) {
        if (attached) attached->remoteMergeEnded();
        throw;
    }
    if (attached) attached->remoteMergeEnded();
    return taken;
}

int VirtualFilesystem::mergeFrom(VirtualFilesystem& other) {
    return mergeOffer(other.uuidSync().offerAll());
}

void VirtualFilesystem::applyRemoteUpdate(std::string_view bytes) {
    std::lock_guard lock(treeLock_);
    const std::shared_ptr<FolderMirror> attached = mirrored() ? mirror() : nullptr;
    try {
        uuidSync_.applyUpdate(bytes);
    } catch (...) {
        if (attached) attached->remoteMergeEnded();
        throw;
    }
    if (attached) attached->remoteMergeEnded();
}

}  // namespace nimbora
