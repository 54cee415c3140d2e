// ConfigStore::signIn: from an e-mail address and a password hash (or a social-login token) to a
// signed-in account with its data key.
#include <mutex>
#include <string>
#include <utility>

#include "core/runtime/TimeUtils.h"
#include "core/session/AccountConfigOperations.h"
#include "core/session/AccountConnection.h"
#include "core/session/AccountSecrets.h"
#include "core/session/ConfigStore.h"
#include "core/session/ConnectionPool.h"
#include "core/session/ServerClock.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"

namespace nimbora {

int ConfigStore::signIn(std::string email, std::string passwordHash, std::string socialToken) {
    std::lock_guard signIn(signInMutex_);
    // The token goes onto the login's command line as a field.
    if (!isLineField(socialToken)) return kSignInRefused;

    ConnectionPool& pool = *accountSources().pool;
    // Connections of the account signed in before (another one, maybe) hold its session.
    pool.closeConnections();
    ServerConnectionLease lease(pool);
    ServerConnection& connection = *lease.get();
    if (!connectWithoutSession(connection)) return kSignInNoConnection;

    // Every refusal after the connect closes the connection before the lease gives it back.
    const auto refuse = [&connection] {
        connection.close();
        return kSignInRefused;
    };
    std::string userUuid;
    if (!connection.getUserUuid(email, userUuid)) return refuse();
    {
        std::lock_guard account(accountMutex_);
        userUuid_ = userUuid;
        challengeSecret_ = secretVerifier(passwordHash);
        passwordHash_ = passwordHash;
        socialToken_ = socialToken;
    }
    // The login reads the uuid, the secret and the token stored just above.
    if (connection.login() != 0) return refuse();

    std::string dataKey;
    const bool unwrapped = connection.getEncryptionKey(passwordHash, userUuid, dataKey, true);
    bool createDefaultFolders = false;
    {
        std::lock_guard account(accountMutex_);
        // A failed unwrap leaves no key of another account beside this account's uuid.
        dataKey_ = unwrapped ? dataKey : std::string();
        if (unwrapped) createDefaultFolders = std::exchange(newAccount_, false);
    }
    if (!unwrapped) return refuse();

    const std::shared_ptr<AccountConfigOperations> configuration = accountConfig();
    if (createDefaultFolders) configuration->createDefaultFolders();
    syncServerClock(pool, [] { return currentTimeMillis(false); });
    configuration->syncConfig(&connection, "", false);
    return kSignedIn;
}

}  // namespace nimbora
