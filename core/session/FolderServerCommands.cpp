// What the store tells the server about whole folders and the account configuration: a folder's
// fsid registered or deleted, its manifest fetched or uploaded, the configuration uploaded.
#include <vector>

#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/GlobalShutdownRegistry.h"
#include "core/session/AccountConfigOperations.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"

namespace nimbora {
namespace {

// Tells the connection's own failure texts from an answer the server gave, as both arrive as the
// same kind of string.
bool isTransportMarker(std::string_view reply) {
    return reply == kSockEof || reply == kSockErr || reply == kSockTimeout || reply == kNetworkError;
}

}  // namespace

HashRegistration ConfigStore::offerFilesystemHash(const std::string& uuid) {
    // Locked before a connection is leased, so a thread waiting its turn does not hold one. Any
    // reply other than "OK" or a transport marker counts as a refusal.
    std::lock_guard registration(registerHashMutex_);
    ServerConnectionLease lease;
    const std::string reply = lease.get()->requestFilesystemHash(folderFsid(uuid));
    if (reply == "OK") return HashRegistration::kRegistered;
    return isTransportMarker(reply) ? HashRegistration::kNoAnswer : HashRegistration::kRefused;
}

// Folds a refusal and a missing answer into false; callers that must tell them apart use
// offerFilesystemHash.
bool ConfigStore::registerFilesystemHash(const std::string& uuid) {
    return offerFilesystemHash(uuid) == HashRegistration::kRegistered;
}

void ConfigStore::deleteFilesystemOnServer(const std::string& uuid) {
    ServerConnectionLease lease;
    lease.get()->deleteFilesystem(folderFsid(uuid));
}

std::string ConfigStore::uploadConfig() {
    // Taken before the text is built, so uploads reach the server in the order their texts were
    // made.
    std::lock_guard sync(configSyncMutex_);
    std::string text = accountConfig()->storeConfig();
    // The plain text is returned even when nothing is sent, here during shutdown and below without
    // a user, so a result does not prove an upload.
    if (isShuttingDown()) return text;
    const std::string userUuid = getUserUuid();
    if (userUuid.empty()) return text;
    const std::string encrypted = encryptString(getDataKey(), text, kRecordCompress);
    ServerConnectionLease lease;
    lease.get()->putConfig(userUuid, encrypted);
    return text;
}

std::string ConfigStore::fetchManifest(const std::string& fsid) {
    bool absent = false;
    return fetchManifest(fsid, absent);
}

std::string ConfigStore::fetchManifest(const std::string& fsid, bool& absent) {
    absent = false;
    std::vector<std::string> parts;
    ServerConnectionLease lease;
    // A failed request returns an empty string with `absent` still false; a successful one with no
    // parts sets it to true. Only `absent` tells the two apart.
    if (!lease.get()->getManifest(fsid, parts)) return {};
    absent = parts.empty();
    if (absent) return {};
    return std::move(parts.front());
}

bool ConfigStore::uploadManifest(const std::string& id, const std::string& manifest, bool prepare) {
    // With `prepare`, `id` is a uuid and `manifest` is plain text, to be hashed and encrypted
    // here. Without it, both are sent as given, so `id` must already be the fsid. The broadcast
    // below gets `id` in the caller's form.
    const std::string fsid = prepare ? folderFsid(id) : id;
    const std::string body = prepare ? encryptString(getDataKey(), manifest, kRecordCompress) : manifest;
    ServerConnectionLease lease;
    const bool stored = lease.get()->putManifest(fsid, getClientInstanceId(), body);
    // The lease is held through the broadcast, so a folder's uploads stay in order.
    if (stored) broadcastFolderUpdated(id, body);
    return stored;
}

}  // namespace nimbora
