#include "gui/bridge/Task.h"

#include <QThreadPool>

#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/TaskResponse.h"
#include "gui/bridge/TaskResponseHandler.h"
#include "gui/bridge/ThreadHandOver.h"
#include "gui/bridge/User.h"

namespace nimbora {

void BackgroundTask::start() {
    announceHandOver(this);
    QThreadPool::globalInstance()->start(this, 0);
}

void LoginTask::run() {
    acceptHandOver(this);
    const NimboraConstants::AuthResults result = CoreInterface::instance()->signIn(credentials_);
    TaskResponseHandler::instance()->post(new LoginTaskResponse(result));
}

void SignInTask::run() {
    acceptHandOver(this);
    const NimboraConstants::AuthResults result = CoreInterface::instance()->registerUser(info_);
    if (result == NimboraConstants::AuthSuccess) {
        // The new account signs in at once, on another pool thread, with the hash the core
        // computes for it; an empty hash leaves the user record without one and starts nothing.
        const QString hash = CoreInterface::instance()->hashPassword(info_.password, info_.email);
        User* const user = User::instance();
        user->setLoginDetails(LoginCredentials{info_.email, hash, QString()});
        user->login();
    }
    TaskResponseHandler::instance()->post(new SignInTaskResponse(result));
}

}  // namespace nimbora
