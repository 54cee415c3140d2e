/*
 * Keeps the account's folder records in step with the local copy and the server's configuration. A
 * sync merges the local copy, then the given or fetched text, into the store's records and uploads
 * the outcome when the merge calls for it. Merges under the configuration lock only collect
 * follow-ups; finishMerges acts on them once that lock is released. Text that does not parse or
 * decrypt, and a local copy that cannot be written, are logged and do not end the sync. Reloading
 * manifests is a separate path that works on the mounted folders' open trees.
 */
#include "core/vfs/AccountConfiguration.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/blockstore/FolderLogs.h"
#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/BuildSettings.h"
#include "core/runtime/CoreFolders.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/runtime/Log.h"
#include "core/runtime/PathText.h"
#include "core/runtime/SafeSingleton.h"
#include "core/runtime/UuidGenerator.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/InitialManifests.h"
#include "core/session/OpenFilesystem.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"
#include "core/vfs/ConfigurationText.h"
#include "core/vfs/VirtualFilesystem.h"

namespace nimbora {
namespace {

// The uuid is generated per call, while the manifest block and its key come from the constants, so
// each new folder has its own identity but opens from the same seeded manifest.
FilesystemInfo defaultFolder(const initial_manifests::InitialManifest& manifest, std::int32_t folderType) {
    FilesystemInfo record = newFilesystemInfo();
    record.uuid = generateUuidString();
    record.description = std::string(manifest.description);
    record.mountPoint = toNarrowString(productFolderPath(manifest.description));
    record.ownerUUID = std::string(settings::kDefaultFolderOwner);
    record.manifestBlockId = std::string(manifest.blockId);
    record.manifestKey = std::string(manifest.key);
    record.totalSize = std::uint64_t{2} << 32;  // 8 GiB
    record.state = FileSystemState_NotMounted;
    record.folderType = folderType;
    record.active = true;
    return record;
}

// The follow-ups of a second merge join those of the first.
void appendFollowUps(ConfigMergeResult& into, ConfigMergeResult&& more) {
    into.removedUuids.insert(into.removedUuids.end(), more.removedUuids.begin(), more.removedUuids.end());
    into.movedRecords.insert(into.movedRecords.end(), more.movedRecords.begin(), more.movedRecords.end());
}

}  // namespace

AccountConfiguration::AccountConfiguration(ConfigStore& store) : store_(store) {}

// The records are built before the edit, so the callback only moves them in. They are keyed by
// newly generated uuids, so a second call adds another pair instead of finding the first.
void AccountConfiguration::createDefaultFolders() {
    std::vector<FilesystemInfo> folders{defaultFolder(initial_manifests::kMyZededuvi, 0),
                                        defaultFolder(initial_manifests::kMySync, 4)};
    store_.editFilesystems([&](std::map<std::string, FilesystemInfo>& records) {
        for (FilesystemInfo& folder : folders) records.insert_or_assign(folder.uuid, std::move(folder));
    });
}

std::string AccountConfiguration::storeConfig() {
    // syncConfig calls this with the lock already held, so the mutex has to admit the same thread
    // again.
    const std::unique_lock sync = store_.lockConfigSync();
    std::string text;
    // Serializing inside the edit gives a text of one consistent state of the records; the file is
    // written after the edit has ended.
    store_.editFilesystems(
        [&](std::map<std::string, FilesystemInfo>& records) { text = serializeConfiguration(records); });
    configData_ = text;
    // The local copy is best effort: without folder logs, or when the write fails, the text is
    // still kept and returned.
    if (const std::optional<FolderLogs> logs = store_.accountFolderLogs()) {
        if (!logs->writeVelkLog(store_.getUserUuid(), text)) {
            logError(LogCategory::Session) << "account configuration: the local copy could not be written";
        }
    }
    return text;
}

// The user uuid is read ahead of the edit, so the callback needs no further call to the store.
// `source` only words the log lines.
ConfigMergeResult AccountConfiguration::mergeConfig(std::string_view text, std::string_view source) {
    ConfigMergeResult merged;
    const std::string userUuid = store_.getUserUuid();
    store_.editFilesystems([&](std::map<std::string, FilesystemInfo>& records) {
        merged = mergeConfiguration(records, text, userUuid);
    });
    if (!merged.parsed) {
        logError(LogCategory::Session)
            << "account configuration: the " << source << " does not parse; nothing merged";
    } else if (merged.refused > 0) {
        logError(LogCategory::Session) << "account configuration: " << merged.refused << " folder(s) of the "
                                       << source << " left out for a malformed uuid";
    }
    return merged;
}

void AccountConfiguration::syncConfig(ServerConnection* connection, std::string_view text, bool force) {
    // Declared outside the locked block so that the follow-ups outlive the lock and reach
    // finishMerges.
    ConfigMergeResult followUps;
    {
        const std::unique_lock sync = store_.lockConfigSync();
        if (isShuttingDown()) {
            storeConfig();
            return;
        }
        ServerConnectionLease lease;
        const std::string userUuid = store_.getUserUuid();

        // Empty text marks that no configuration is held yet; if there is no local copy either,
        // the next call looks again. Of this merge only the follow-ups are kept: its changes do
        // not count towards the upload decision below.
        if (configData_.empty()) {
            if (const std::optional<FolderLogs> logs = store_.accountFolderLogs())
                configData_ = logs->readVelkLog(userUuid);
            if (!configData_.empty()) appendFollowUps(followUps, mergeConfig(configData_, "local copy"));
        }

        // Counted after the local copy was merged, so folders known only from that copy count as
        // existing.
        const std::size_t before = store_.getFilesystems().size();
        std::string received(text);
        // Without a user uuid there is no configuration to ask for. A failed fetch leaves
        // `received` empty, which skips the merge below.
        if (received.empty() && !userUuid.empty()) {
            ServerConnection& server = connection != nullptr ? *connection : *lease.get();
            std::string encrypted;
            if (server.getConfig(userUuid, encrypted) && !encrypted.empty()) {
                const std::string key = store_.getDataKey();
                received = decryptString(key, encrypted);
                // The cipher is deterministic: an empty configuration (a new account's, with no
                // folder yet) is told from one that does not decrypt by encrypting it again.
                if (received.empty() && encrypted != encryptString(key, "", kRecordCompress)) {
                    logError(LogCategory::Session)
                        << "account configuration: the server's copy does not decrypt; nothing merged";
                }
            }
        }
        ConfigMergeResult merged;
        if (!received.empty()) merged = mergeConfig(received, "received configuration");
        // With no records before and three folders received, `before` is 0 and nothing is sent
        // back unless forced or a template was converted; with three before and one changed, the
        // merged list is uploaded. Decided before `merged` is handed over on the next line.
        const bool upload = force || (before > 0 && merged.changed > 0) || merged.templateConverted;
        appendFollowUps(followUps, std::move(merged));
        if (upload) {
            const std::string uploaded = store_.uploadConfig();
            // The stop may have begun during the upload, so it is tested again before other
            // listeners are told.
            if (!isShuttingDown()) store_.broadcastListChanged(uploaded);
            configData_ = uploaded;
        }
    }
    finishMerges(followUps);
}

// Must run without the configuration lock, as unmounting waits for the tree's threads. A removed
// folder with no open tree needs no work here.
void AccountConfiguration::finishMerges(const ConfigMergeResult& merged) {
    for (const std::string& uuid : merged.removedUuids) {
        const std::shared_ptr<OpenFilesystem> tree = store_.getVirtualFilesystem(uuid);
        if (!tree) continue;
        // The local `tree` pointer keeps the object alive after the store has dropped its entry.
        // The state is set last because unmounting writes one of its own.
        tree->unmount(true);
        store_.removeVirtualFilesystem(uuid);
        // Unmounting leaves a record in state 0; this one was removed.
        store_.setFilesystemState(uuid, FileSystemState_Removed);
    }
    for (const FilesystemInfo& record : merged.movedRecords) store_.applyMountPointChange(record);
    notifyMountedFilesystemsChanged();
}

// Each folder has its own try block, so an exception is logged and the loop goes on with the next
// one.
void AccountConfiguration::reloadMountedManifests() {
    for (const auto& [uuid, record] : store_.getFilesystemsInState(FileSystemState_Mounted)) {
        try {
            // The cast gives null both when no tree is open and when the open one is of another
            // type; either way the folder is skipped.
            const auto tree = std::dynamic_pointer_cast<VirtualFilesystem>(store_.getVirtualFilesystem(uuid));
            if (!tree) continue;
            // The record's folder type is the open tree's; reading it takes no tree lock.
            auto temporary = std::make_shared<VirtualFilesystem>();
            temporary->header().folderType = record.folderType;
            // The fetch runs before the open tree's lock is taken; the merge takes it.
            if (!temporary->loadFolderManifest(folderFsid(uuid), uuid, temporary->directories())) continue;
            // The open tree is touched only from the merge on, so a manifest that fails to load
            // leaves it as it was.
            temporary->uuidSync().adoptChildren(uuid, *temporary);
            tree->mergeFrom(*temporary);
        } catch (const std::exception& error) {
            logError(LogCategory::Session)
                << "reloading the manifest of a mounted folder failed: " << error.what();
        }
    }
}

// The store and the operations object refer to each other: the store shares ownership of the
// object, which holds only a plain reference back.
void installAccountConfiguration() {
    ConfigStore& store = *SafeSingleton<ConfigStore>::instance();
    store.setAccountConfigOperations(std::make_shared<AccountConfiguration>(store));
}

}  // namespace nimbora
