// ConfigStore::createAccount: registers a new account with "CREATE-USER:".
#include <span>
#include <string>

#include "core/blockstore/CacheManager.h"
#include "core/blockstore/RecordEncryption.h"
#include "core/runtime/Log.h"
#include "core/runtime/Sha256.h"
#include "core/session/AccountConfigOperations.h"
#include "core/session/AccountConnection.h"
#include "core/session/AccountSecrets.h"
#include "core/session/ConfigStore.h"
#include "core/session/ServerConnection.h"
#include "core/session/ServerConnectionLease.h"

namespace nimbora {
namespace {

constexpr std::string_view kConfigBlockSuffix = "---CONFIGDATA";

// The result of a "CREATE-USER:" error code (9999: no usable code, a lost connection included).
int createAccountResult(std::int32_t code) {
    if (code == 10 || code == 1001) return kUserAlreadyExists;
    if (code == 1000) return kEmailNotFound;
    if (code < 256) return kRegistrationNotAllowed;
    return kRegistrationFailed;
}

}  // namespace

int ConfigStore::createAccount(const std::string& email, const std::string& password,
                               const std::string& firstName, const std::string& lastName,
                               std::int32_t question1, std::int32_t question2, const std::string& answer1,
                               const std::string& answer2) {
    if (!isLineField(firstName) || !isLineField(lastName)) {
        logWarning(LogCategory::Session) << "Registration refused: a name contains \":\" or a line break";
        return kRegistrationNotAllowed;
    }
    const AccountSources sources = accountSources();
    std::string dataKey(kDataKeySize, '\0');
    if (!sources.randomBytes(std::span(reinterpret_cast<std::uint8_t*>(dataKey.data()), dataKey.size()))) {
        return kRegistrationFailed;
    }
    const std::string userUuid = sources.newUuid();
    {
        std::lock_guard account(accountMutex_);
        dataKey_ = dataKey;
        userUuid_ = userUuid;
    }

    // V1 equals the password hash of a later sign-in, so verifier 1 equals its challenge secret.
    const std::string passwordSecret = bcryptWithFixedSalt(password + userUuid);
    const std::string answersSecret = bcryptWithFixedSalt(answer1 + answer2 + userUuid);
    // Nothing may be wrapped under an empty key text.
    if (passwordSecret.empty() || answersSecret.empty()) return kRegistrationFailed;
    CreateUserFields fields{userUuid,
                            firstName,
                            lastName,
                            secretVerifier(passwordSecret),
                            secretVerifier(answersSecret),
                            std::to_string(question1),
                            std::to_string(question2),
                            wrapDataKey(passwordSecret, dataKey),
                            wrapDataKey(answersSecret, dataKey),
                            std::to_string(email.size()),
                            {}};

    ServerConnectionLease lease(*sources.pool);
    ServerConnection& connection = *lease.get();
    // Also replaces the store's configuration and writes its local copy under the new uuid.
    const std::string configuration = accountConfig()->storeConfig();
    const std::string encrypted = encryptString(dataKey, configuration, kRecordCompress);
    fields[10] = std::to_string(encrypted.size());

    int result = kRegistrationFailed;
    if (connectWithoutSession(connection)) {
        const std::int32_t code = connection.createUser(fields, email + encrypted);
        result = code == 0 ? kAccountCreated : createAccountResult(code);
    }
    if (result == kAccountCreated) {
        const std::string blockKey = saltedSha256Hex(userUuid + std::string(kConfigBlockSuffix));
        // The encrypted form, as sent: the plain configuration carries every folder's manifest key.
        configCache_->putBlock(blockKey, encrypted);
        std::lock_guard account(accountMutex_);
        configBlockKey_ = blockKey;
        newAccount_ = true;
    }
    connection.close();
    return result;
}

}  // namespace nimbora
