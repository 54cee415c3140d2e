// The operations of the account configuration that sign-in and account creation call: the
// default folders of a new account, the synchronisation with the server and the serialization of
// the folder records. ConfigStore reaches them through this interface only, so the configuration
// code can be put in without changing its callers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace nimbora {

class ServerConnection;

class AccountConfigOperations {
  public:
    virtual ~AccountConfigOperations() = default;

    // Adds the two default folder records of a new account. Sign-in calls it once, before its
    // clock measurement and synchronisation, when an account was created since the last sign-in.
    virtual void createDefaultFolders() = 0;

    // Synchronises the folder records with the local copy and the server. `connection` is used as
    // it is when given (sign-in passes its own, logged in), else one is leased; `text` is a plain
    // configuration to merge ("" fetches the server's); `force` uploads and broadcasts whatever
    // the merge found.
    virtual void syncConfig(ServerConnection* connection, std::string_view text, bool force) = 0;

    // Serializes the folder records into a configuration (a Config message), keeps it as the
    // store's current configuration and as the local copy under the current user uuid, and
    // returns it. Account creation calls it after it has set the new user uuid and data key.
    virtual std::string storeConfig() = 0;

    // Merges the server's manifest of every mounted folder into its open tree (after a
    // reconnection). Nothing where no tree can be opened.
    virtual void reloadMountedManifests() {}
};

// Stands in until the account configuration exists: no folder records, so storeConfig gives the
// serialization of an empty Config (no bytes) and the other operations do nothing.
std::shared_ptr<AccountConfigOperations> makeEmptyAccountConfig();

}  // namespace nimbora
