// The account configuration: the list of the account's cloud folders, kept in three places, the
// configuration store's records, the server (encrypted under the data key, "CONFIG-GET:" and
// "CONFIG-PUT:") and the local copy (the folder log named by the user uuid). This class stores,
// synchronises and merges them and reloads the mounted folders' manifests. It is the store's
// AccountConfigOperations, installed at start (installAccountConfiguration); the records stay in
// ConfigStore, which callers use as before.
//
// Locks: storeConfig and syncConfig hold the store's configSyncMutex throughout, and take its
// filesystemsMutex inside. Under them a merge only decides: the trees of folders removed
// elsewhere are closed, moved mount points announced (`CoreMessage::MountPointChanged`) and the GUI told
// (`CoreMessage::FilesystemListChanged`) after syncConfig released both, since closing a tree waits for its
// threads, which may wait for a tree lock whose holder waits for filesystemsMutex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/session/AccountConfigOperations.h"
#include "core/vfs/ConfigurationMerge.h"

namespace nimbora {

class ConfigStore;

class AccountConfiguration final : public AccountConfigOperations {
  public:
    // `store` must outlive this object (the process's store does).
    explicit AccountConfiguration(ConfigStore& store);

    // Inserts (or replaces) the two default folders of a new account, "My Zededuvi" and
    // "My Sync", each opening from its seeded empty manifest (InitialManifests.h).
    void createDefaultFolders() override;

    // 1. The core is stopping: store locally and return.
    // 2. First call since start: the local copy is merged into the records.
    // 3. `text` empty: the server's configuration is fetched (on `connection` when given, else a
    //    leased one) and decrypted; text that does not decrypt or parse changes nothing (one log
    //    line, without content).
    // 4. The merge. When `force` is set, or records existed before and the merge changed some,
    //    or it read the template folder, the configuration is uploaded and broadcast.
    // 5. After the locks: removed folders' trees are closed (their records stay removed),
    //    moved mount points announced, and the GUI always told (`CoreMessage::FilesystemListChanged`).
    void syncConfig(ServerConnection* connection, std::string_view text, bool force) override;

    // Serializes the records (states 2 and 3 left out), keeps the text as the current
    // configuration and writes it as the local copy. Returns it.
    std::string storeConfig() override;

    // For each mounted folder with an open tree, in uuid order: the server's manifest is fetched
    // into a temporary tree first, then merged into the open tree under its lock. A failure ends
    // the work on that folder only.
    void reloadMountedManifests() override;

  private:
    // The merge of `text` under filesystemsMutex; a text that does not parse is logged.
    ConfigMergeResult mergeConfig(std::string_view text, std::string_view source);
    // Closes the removed folders' trees, announces moved mount points, tells the GUI.
    void finishMerges(const ConfigMergeResult& merged);

    ConfigStore& store_;
    std::string configData_;  // the current configuration; the store's configSyncMutex
};

// Installs an AccountConfiguration of the process's store in place of the empty one.
void installAccountConfiguration();

}  // namespace nimbora
