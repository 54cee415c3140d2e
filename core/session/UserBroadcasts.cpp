// Broadcasts to the account's other computers, on the one connection to the sync host, and the
// decryption of what the push channel brings.
#include <memory>
#include <mutex>

#include "core/blockstore/RecordEncryption.h"
#include "core/model/DataStructures.pb.h"
#include "core/model/MessageCodec.h"
#include "core/runtime/Hex.h"
#include "core/runtime/Sha256.h"
#include "core/session/ConfigStore.h"
#include "core/session/ServerConnection.h"

namespace nimbora {
namespace {

namespace nds = NimboraDataStructures;

// Serialized, encrypted under the data key and sent; false, nothing sent, for an empty
// serialization.
bool seal(ConfigStore& store, const nds::UserBroadcast& broadcast) {
    const std::string bytes = model::serializeMessage(broadcast);
    if (bytes.empty()) return false;
    return store.sendBroadcast(encryptString(store.getDataKey(), bytes, kRecordCompress));
}

}  // namespace

bool ConfigStore::broadcastFolderUpdated(const std::string& uuid, const std::string& body) {
    nds::UserBroadcast broadcast;
    broadcast.set_type(nds::UserBroadcast_BroadcastType_FS_UPDATED);
    broadcast.set_fsid(uuid);  // the uuid itself: the other computers look the folder up by it
    broadcast.set_manifesthash(hexEncodeString(sha256Binary(body)));
    return seal(*this, broadcast);
}

bool ConfigStore::broadcastPatchUpdate(const std::string& uuid, const std::string& patch) {
    nds::UserBroadcast broadcast;
    broadcast.set_type(nds::UserBroadcast_BroadcastType_FS_PATCH_UPDATE);
    broadcast.set_fsid(uuid);
    broadcast.set_partialmanifest(patch);
    return seal(*this, broadcast);
}

bool ConfigStore::broadcastListChanged(const std::string& payload) {
    nds::UserBroadcast broadcast;
    broadcast.set_type(nds::UserBroadcast_BroadcastType_FS_LIST_CHANGED);
    broadcast.set_payload(payload);
    return seal(*this, broadcast);
}

bool ConfigStore::sendBroadcast(const std::string& bytes) {
    const std::string userUuid = getUserUuid();
    if (userUuid.empty()) return false;
    std::lock_guard broadcasts(broadcastMutex_);
    if (!broadcastConnection_) broadcastConnection_ = std::make_unique<ServerConnection>(getSyncHost());
    return broadcastConnection_->sendUserBroadcast(userUuid, getClientInstanceId(), bytes);
}

std::string ConfigStore::decryptPayload(const std::string& bytes) {
    return decryptString(getDataKey(), bytes);
}

}  // namespace nimbora
