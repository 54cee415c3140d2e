// The process-wide store of the signed-in account: its identity and secrets, a small map of text
// values, the store's own block store "config", the record of every cloud folder of the account
// and the registry of the folder trees open in this process. The size accounting of the local
// block cache is CacheUsage's; the store forwards to it.
//
// Sign-in (SignIn.cpp) and account creation (AccountCreation.cpp) fill the account; they reach
// the account configuration through AccountConfigOperations. Folder records: FolderRecords.cpp,
// their server commands FolderServerCommands.cpp, the GUI's notifications FolderRecords.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/blockstore/FolderLogs.h"
#include "core/blockstore/UuidRecordStore.h"
#include "core/runtime/FilesystemInfo.h"
#include "core/runtime/SafeSingleton.h"

namespace nimbora {

class AccountConfigOperations;
class CacheManager;
class ConnectionPool;
class OpenFilesystem;
class ServerConnection;

// Results of ConfigStore::signIn.
inline constexpr int kSignedIn = 0;
inline constexpr int kSignInNoConnection = 4;
inline constexpr int kSignInRefused = 5;  // unknown e-mail, login refused, no data key

// Results of ConfigStore::createAccount.
inline constexpr int kAccountCreated = 0;
inline constexpr int kRegistrationNotAllowed = 1;  // the service's code below 256 (not 10); a refused name
inline constexpr int kUserAlreadyExists = 2;       // codes 10 and 1001
inline constexpr int kEmailNotFound = 3;           // code 1000
inline constexpr int kRegistrationFailed = 6;      // 9999, another code of 256 or more, no random key

// What sign-in and account creation draw on. An empty member stands for the default: the process
// pool, RAND_bytes and generateUuidString.
struct AccountSources {
    // Where sign-in, its clock measurement and account creation lease their connections.
    ConnectionPool* pool = nullptr;
    // Fills the new account's data key; false when the generator fails.
    std::function<bool(std::span<std::uint8_t>)> randomBytes;
    // The new account's user uuid.
    std::function<std::string()> newUuid;
};

// Builds the send link of a local path or a folder uuid ("" when none can be made); installed at
// start by the folder trees (installSendLinks, core/vfs/SendLinks.h).
using SendLinkBuilder = std::function<std::string(const std::string& target)>;

// The cloudify engine's pause toggle and cancel of an open folder's cloudify, installed at start
// by the engine (installCloudifyControl, core/cloudify/VirtualizeQueue.h). Called with no store
// lock held; the engine serialises them itself.
struct CloudifyControl {
    using Action = std::function<void(const std::shared_ptr<OpenFilesystem>& folder)>;
    Action togglePause;
    Action cancel;
};

// What the server answered to a folder's fsid (offerFilesystemHash).
enum class HashRegistration {
    kRegistered,  // "OK": the fsid is the account's
    kRefused,     // any other reply: the fsid belongs to someone else, or the server says no
    kNoAnswer,    // no reply came (a transport marker): nothing is known
};

// SafeSingleton<ConfigStore>::instance() is the one store; it is never destroyed. Any thread may
// call it.
//
// Locks, in the order in which two may be held: signInMutex_ before configSyncMutex_ before
// filesystemsMutex_ before storeMutex_; signInMutex_ before accountMutex_, which is innermost;
// registerHashMutex_ alone; broadcastMutex_ alone or innermost.
//
// Lock rule between the store and the folder trees (VirtualFilesystem::treeLock):
// (1) While a tree lock is held, nothing takes configSyncMutex_, filesystemsMutex_ or
//     storeMutex_, and no core message is posted. The outermost holder of the tree lock calls
//     setFilesystemSizes after releasing it (VirtualFilesystem::buildManifest returns the sizes),
//     and a manifest that fails to parse is reported outside it.
// (2) Under filesystemsMutex_ and storeMutex_: no waiting for a thread, no tree lock, no network.
//     Disk writes of records are allowed. removeFilesystem changes the record and deletes the
//     folder's records under filesystemsMutex_, then uploads under configSyncMutex_ alone.
//     OpenFilesystem::unmount, VirtualFilesystem::forgetFolder and
//     VirtualFilesystem::registerFolder are called with no tree lock and no store lock held.
// The core messages posted here (15 and 25) run the GUI's callback on the posting thread; the
// `CoreMessage::FilesystemListChanged` map is built under filesystemsMutex_, which is recursive.
class ConfigStore {
  public:
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // Loads the index of the "config" block store on the caller's thread; the core start calls it
    // before the "cache" store's load is started.
    void loadConfigCache();

    // The local block cache's limit and usage: CacheUsage's, see there.
    std::uint64_t getCacheSizeLimit() const;
    std::uint64_t getCacheUsage() const;
    std::int64_t addCacheUsage(std::int64_t amount);
    std::int64_t getFreeCacheSpace();
    std::uint64_t setCacheSize(std::uint64_t newLimit);

    // Copies of the account's texts; empty until a sign-in or an account creation.
    std::string getUserUuid() const;
    std::string getSocialToken() const;
    std::string getDataKey() const;          // 32 bytes
    std::string getChallengeSecret() const;  // 64 hex digits

    // Text values by key (under storeMutex_). getValue gives "" for an absent key and does not
    // add it; removeValue of an absent key does nothing.
    void setValue(const std::string& key, const std::string& value);
    std::string getValue(const std::string& key);
    void removeValue(const std::string& key);

    // The uuid made when the store was created, naming this running program to the server.
    std::string getClientInstanceId() const { return clientInstanceId_; }
    // The current sync host ("name" or "name:port").
    std::string getSyncHost() const;

    // Signs in: looks the user uuid up by e-mail, stores the account's uuid, password hash,
    // challenge secret (hex SHA-256 of SHA-256 of the hash) and social token, logs in with the
    // challenge, unwraps the data key, creates the default folders when an account was created
    // since the last sign-in, measures the server clock and synchronises the configuration on
    // its own connection. kSignedIn, kSignInNoConnection (nothing changed) or kSignInRefused.
    // `socialToken` is "" for an e-mail sign-in; one holding ":" or a line break is refused before
    // anything is sent. One sign-in at a time (signInMutex_).
    int signIn(std::string email, std::string passwordHash, std::string socialToken);

    // Registers a new account with "CREATE-USER:": a new data key and user uuid, the verifiers and
    // wrapped keys of the password and of the two answers, and the encrypted configuration. On
    // success keeps that encrypted configuration in configCache() and marks the account new for
    // the next sign-in. Returns one of the createAccount results above. A first or last name
    // holding ":" or a line break is refused (kRegistrationNotAllowed) before anything is made or
    // sent.
    int createAccount(const std::string& email, const std::string& password, const std::string& firstName,
                      const std::string& lastName, std::int32_t question1, std::int32_t question2,
                      const std::string& answer1, const std::string& answer2);

    // The account configuration that sign-in and account creation call; until one is set, one
    // without folder records (makeEmptyAccountConfig). Set before a sign-in starts.
    void setAccountConfigOperations(std::shared_ptr<AccountConfigOperations> operations);
    // Replaces what sign-in and account creation draw on (tests); `sources.pool` must outlive
    // their use.
    void setAccountSources(AccountSources sources);
    // Empties the account's texts, clears the new-account mark and closes the broadcast
    // connection (tests).
    void resetAccountForTesting();

    // The store's own block store "config".
    CacheManager& configCache() { return *configCache_; }

    // The signed-in account's record store (UuidRecordStore's default folder); none before a
    // sign-in.
    std::optional<UuidRecordStore> accountRecordStore();
    // The signed-in account's folder logs (FolderLogs' default folder); none before a sign-in.
    std::optional<FolderLogs> accountFolderLogs();

    // Folder records, under filesystemsMutex_. Records are found by the exact bytes of the uuid;
    // a uuid without a record makes a setter do nothing.

    // Copies the record into `out`; false when there is none.
    bool getFilesystem(const std::string& uuid, FilesystemInfo& out);
    // A copy of every record, ordered by uuid.
    std::map<std::string, FilesystemInfo> getFilesystems();
    void setFilesystemMountedPath(const std::string& uuid, const std::string& path);
    void setFilesystemMountPoint(const std::string& uuid, const std::string& path);
    void setFilesystemLocalPath(const std::string& uuid, const std::string& path);
    void setFilesystemDescription(const std::string& uuid, const std::string& text);
    // nimboraTime := now (server-corrected).
    void touchFilesystem(const std::string& uuid);
    // The totals of the folder's last built manifest.
    void setFilesystemSizes(const std::string& uuid, std::uint64_t totalSize, std::uint64_t totalFiles);
    void setFilesystemState(const std::string& uuid, FileSystemState state);
    // Sum of totalSize over the records in state 1 (mounted).
    std::uint64_t getTotalFilesystemSize();
    // Inserts the record when its uuid has none; an existing record stays as it is. When a record
    // was inserted and `syncNow` is set, synchronises the configuration afterwards (upload and
    // broadcast), outside filesystemsMutex_.
    void addFilesystem(const FilesystemInfo& record, bool syncNow);
    // A folder is removed from the account. Under filesystemsMutex_: a record being cloudified
    // (state 2 or 3) is erased; any other keeps its place with state 5, removed set and a fresh
    // nimboraTime; then the folder's records in the record store are deleted. After that lock,
    // under configSyncMutex_ alone: the configuration is uploaded when `uploadConfig` is set, and
    // the folder is deleted on the server ("FS-DELETE:") when `deleteOnServer` is set. Their
    // results are not looked at. Nothing happens for a uuid without a record.
    void removeFilesystem(const std::string& uuid, bool uploadConfig, bool deleteOnServer);
    // Another computer moved the folder's mount point: when the folder has an open tree, core
    // `CoreMessage::MountPointChanged` ("uuid", "mountPoint" = the record's) is posted. Nothing here moves,
    // re-roots or re-states the open folder; the new mount point applies from the folder's next mount.
    void applyMountPointChange(const FilesystemInfo& record);
    // Copies of the records in `state`, by uuid.
    std::map<std::string, FilesystemInfo> getFilesystemsInState(FileSystemState state);
    // Runs `edit` on the records under filesystemsMutex_ (the account configuration's merge and
    // default folders). `edit` waits for nothing and posts no message (lock rule (2)).
    void editFilesystems(const std::function<void(std::map<std::string, FilesystemInfo>&)>& edit);

    // The account configuration (AccountConfigOperations, installed at start).
    // configSyncMutex_, which its storing and synchronisation hold throughout.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> lockConfigSync();
    // AccountConfigOperations::syncConfig, storeConfig (saveConfig drops the result) and
    // reloadMountedManifests of the installed configuration.
    void syncConfig(ServerConnection* connection, std::string_view text, bool force);
    std::string storeConfig();
    void saveConfig();
    void reloadMountedManifests();

    // The web link under which `target` (a local path or a folder uuid) can be read, made by the
    // installed SendLinkBuilder, called with no store lock held. "" when nothing is installed
    // (one log line) or no link could be made.
    std::string getSendThisLink(const std::string& target);
    // Installs the builder of send links; an empty one removes it.
    void setSendLinkBuilder(SendLinkBuilder builder);

    // Pause or resume, or cancel, the cloudify of the open tree of `uuid`: the tree is found under
    // storeMutex_, which is released before the installed CloudifyControl acts on it. Nothing
    // happens for a uuid without an open tree or while nothing is installed.
    void toggleCloudifyPause(const std::string& uuid);
    void cancelCloudify(const std::string& uuid);
    // Installs the engine's pause and cancel; empty members remove them.
    void setCloudifyControl(CloudifyControl control);

    // Open trees, under storeMutex_.

    // Files `tree` under `uuid`, replacing an entry of that uuid.
    void addVirtualFilesystem(const std::string& uuid, std::shared_ptr<OpenFilesystem> tree);
    // Erases the entry of `uuid` when there is one.
    void removeVirtualFilesystem(const std::string& uuid);
    // The open tree of `uuid`, or null.
    std::shared_ptr<OpenFilesystem> getVirtualFilesystem(const std::string& uuid);
    // The first open tree, in uuid order, whose uuid's fsid equals `fsid` byte for byte; `uuid`
    // is set to its uuid. Null, `uuid` untouched, when none matches.
    std::shared_ptr<OpenFilesystem> findVirtualFilesystemByFsid(const std::string& fsid, std::string& uuid);
    // The open trees for which `matches` holds, in uuid order. `matches` runs under storeMutex_:
    // it may read the tree's mount point and must take no other lock.
    std::vector<std::shared_ptr<OpenFilesystem>> findVirtualFilesystems(
        const std::function<bool(const OpenFilesystem&)>& matches);
    // True when some open tree's mount point equals `path` byte for byte.
    bool isPathMounted(const std::string& path);

    // The folder's fsid offered to the server with "FS-CREATE-HASH:" on a leased connection;
    // one registration at a time (registerHashMutex_).
    HashRegistration offerFilesystemHash(const std::string& uuid);
    // The same; true only on "OK".
    bool registerFilesystemHash(const std::string& uuid);
    // "FS-DELETE:" with the folder's fsid; the reply is not looked at.
    void deleteFilesystemOnServer(const std::string& uuid);
    // Stores the configuration (AccountConfigOperations::storeConfig) and, unless the core is
    // stopping, sends it encrypted with "CONFIG-PUT:" (while a user uuid is set); the reply is not
    // looked at. Returns the stored configuration. Holds configSyncMutex_.
    std::string uploadConfig();

    // Folder manifests on the server. A manifest body is the serialized manifest encrypted under
    // the data key (header form, compressed from 100 bytes on); its hash is the hex SHA-256 of
    // those exact bytes.

    // "FS-GET-MANIFEST:" with `fsid` on a leased connection: the first part of the "DATA" reply
    // (the encrypted body); "" on any other reply or when no part came. Further parts are dropped.
    std::string fetchManifest(const std::string& fsid);
    // The same; `absent` tells whether the server answered that it holds no manifest under `fsid`
    // (false when it sent one, and on any failure).
    std::string fetchManifest(const std::string& fsid, bool& absent);
    // "FS-PUT-MANIFEST:" with the fsid, the client instance id and the body. With `prepare`, `id`
    // is the folder uuid and `manifest` the serialized manifest, which is encrypted here; without,
    // `id` is the fsid and `manifest` the body as it is sent. When the server took it, the
    // folder-updated broadcast follows on the same lease (its result is not looked at). True on
    // "OK".
    bool uploadManifest(const std::string& id, const std::string& manifest, bool prepare);

    // User broadcasts: a UserBroadcast message, encrypted like a manifest body, sent with
    // "USER-BROADCAST:" on the one broadcast connection. Each returns the command's result; an
    // empty serialization is not sent (false).
    // FS_UPDATED: `fsid` carries the folder uuid itself, `manifestHash` the hash of `body`.
    bool broadcastFolderUpdated(const std::string& uuid, const std::string& body);
    // FS_PATCH_UPDATE: `fsid` the folder uuid, `partialManifest` the patch bytes.
    bool broadcastPatchUpdate(const std::string& uuid, const std::string& patch);
    // FS_LIST_CHANGED: `payload` the plain account configuration.
    bool broadcastListChanged(const std::string& payload);
    // "USER-BROADCAST:" with the user uuid, the client instance id and `bytes` (an encrypted
    // broadcast) on the broadcast connection, a connection to the sync host made at the first
    // broadcast and kept for the life of the process (under broadcastMutex_). False without a
    // signed-in user.
    bool sendBroadcast(const std::string& bytes);

    // A payload of the push channel decrypted under the data key (header form); "" when it does
    // not decrypt.
    std::string decryptPayload(const std::string& bytes);

    // Empties the folder records and the open trees (tests).
    void resetFoldersForTesting();

    // Taken only by the push channel's catch-up, so catch-ups run one after another.
    std::mutex& catchUpMutex() { return catchUpMutex_; }

  private:
    // Runs the installed CloudifyControl `action` on the open tree of `uuid`, holding no store lock.
    void runCloudifyControl(const std::string& uuid, CloudifyControl::Action CloudifyControl::*action);

    friend class SafeSingleton<ConfigStore>;
    ConfigStore();

    std::shared_ptr<AccountConfigOperations> accountConfig() const;
    // accountSources_ with its defaults filled in.
    AccountSources accountSources() const;

    // A copy of one of the account's texts, taken under accountMutex_.
    std::string accountText(const std::string& field) const;

    std::map<std::string, std::string> values_;                               // guarded by storeMutex_
    std::map<std::string, std::shared_ptr<OpenFilesystem>> openFilesystems_;  // guarded by storeMutex_
    std::map<std::string, FilesystemInfo> filesystems_;                       // guarded by filesystemsMutex_
    const std::unique_ptr<CacheManager> configCache_;                         // "config"; its own locks

    // The account, written by sign-in and account creation; guarded by accountMutex_.
    std::string userUuid_;
    std::string socialToken_;      // "" for an e-mail sign-in
    std::string challengeSecret_;  // 64 hex digits
    std::string passwordHash_;
    std::string configBlockKey_;  // 64 hex digits naming the configuration block in configCache_
    std::string dataKey_;         // 32 bytes
    bool newAccount_ = false;     // from an account creation until the next sign-in; accountMutex_
    const std::string clientInstanceId_;
    std::shared_ptr<AccountConfigOperations> accountConfig_;  // guarded by accountMutex_; never null
    AccountSources accountSources_;                           // guarded by accountMutex_
    SendLinkBuilder sendLinkBuilder_;                         // guarded by accountMutex_
    CloudifyControl cloudifyControl_;                         // guarded by accountMutex_

    std::recursive_mutex configSyncMutex_;  // storing and sending the configuration
    std::recursive_mutex filesystemsMutex_;
    std::recursive_mutex storeMutex_;
    std::mutex registerHashMutex_;  // one fsid registration at a time
    // Every broadcast, on the one sync-host connection; taken alone or innermost.
    std::recursive_mutex broadcastMutex_;
    std::unique_ptr<ServerConnection> broadcastConnection_;  // broadcastMutex_; made at first use
    std::mutex signInMutex_;
    std::mutex catchUpMutex_;  // the push channel's catch-ups; nothing else takes it
    mutable std::mutex accountMutex_;
};

}  // namespace nimbora
