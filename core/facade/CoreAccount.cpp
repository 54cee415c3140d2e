// The facade's account calls (sign-in, registration, password hash), its share links and the
// unmount of one folder. Passwords and their hashes are never logged.
#include <locale>
#include <memory>
#include <string>

#include "core/facade/CoreEntry.h"
#include "core/facade/NimboraCoreUIInterface.h"
#include "core/runtime/Log.h"
#include "core/runtime/LoginState.h"
#include "core/runtime/SafeSingleton.h"
#include "core/session/AccountSecrets.h"
#include "core/session/ConfigStore.h"
#include "core/session/FolderRecords.h"
#include "core/session/OpenFilesystem.h"

namespace nimbora {
namespace {

ConfigStore& accountStore() {
    return *SafeSingleton<ConfigStore>::instance();
}

// After a sign-in: the threads waiting for a login go on, and the GUI gets the account's folders.
int finishSignIn(int result) {
    if (result == kSignedIn) {
        loginStateRegistration()->get()->setLoggedIn();
        notifyMountedFilesystemsChanged();
    }
    logInfo(LogCategory::Session) << "Sign-in: result " << result;
    return result;
}

}  // namespace

int NimboraCoreUIInterface::signIn(const std::string& email, const std::string& passwordHash) {
    return finishSignIn(accountStore().signIn(email, passwordHash, ""));
}

int NimboraCoreUIInterface::signInSocial(const std::string& accountId, const std::string& credential,
                                         const std::string& network) {
    std::string lowered = network;
    const std::locale locale;
    for (char& c : lowered) c = std::tolower(c, locale);
    return finishSignIn(accountStore().signIn(accountId, credential, lowered));
}

int NimboraCoreUIInterface::registerUser(const std::string& email, const std::string& password,
                                         const std::string& firstName, const std::string& lastName,
                                         int question1, int question2, const std::string& answer1,
                                         const std::string& answer2) {
    const int result = accountStore().createAccount(email, password, firstName, lastName, question1,
                                                    question2, answer1, answer2);
    logInfo(LogCategory::Session) << "Registration: result " << result;
    return result;
}

std::string NimboraCoreUIInterface::hashPassword(const std::string& password, const std::string& email) {
    // An account the server does not know (or cannot be asked about) hashes the password alone.
    return bcryptWithFixedSalt(password + lookupUserUuid(email));
}

std::string NimboraCoreUIInterface::getSendThisLink(const std::string& target) {
    return accountStore().getSendThisLink(target);
}

bool NimboraCoreUIInterface::unmount(const std::string& uuid, bool forced) {
    const std::shared_ptr<OpenFilesystem> tree = accountStore().getVirtualFilesystem(uuid);
    if (!tree) return false;
    return tree->unmount(forced);
}

}  // namespace nimbora
