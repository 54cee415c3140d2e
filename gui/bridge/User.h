// The account that is logging in, logged in or being registered: the e-mail the tray shows, the
// credentials of the next login and the data of a registration in progress. The account screens
// fill it on the GUI thread; a sign-in task writes the new credentials back on a pool thread, so
// every field is read and written under one lock and the getters return copies.
#pragma once

#include <QObject>
#include <QString>
#include <mutex>

#include "gui/bridge/LoginCredentials.h"
#include "gui/bridge/RegistrationInfo.h"

namespace nimbora {

class User : public QObject {
    Q_OBJECT

  public:
    // The one record, created on the first call.
    static User* instance();

    // Empties the login credentials and the sign-up record (question indices 0); without
    // `keepIdentity` also the current e-mail and the names.
    void reset(bool keepIdentity);

    // The current e-mail becomes the credentials' e-mail; they are the next login's.
    void setLoginInfo(const LoginCredentials& credentials);
    // Keeps the registration, takes its e-mail and names as the identity and its e-mail, password
    // and social type as the login credentials.
    void setSignupInfo(const RegistrationInfo& info);
    // The credentials of a newly registered account: the next login's, and their e-mail the
    // current one.
    void setLoginDetails(const LoginCredentials& credentials);

    QString getEmail() const;
    LoginCredentials getLoginInfo() const;
    RegistrationInfo getSignupInfo() const;
    // True when the login credentials or the sign-up record carry a social type.
    bool isSocialUser() const;

    // Starts a LoginTask with a copy of the login credentials; false, starting nothing, when their
    // e-mail or password hash is empty. The outcome arrives as CoreInterface::loginStatus.
    bool login();
    // Starts a SignInTask with a copy of the sign-up record; false, starting nothing, when its
    // e-mail, password, first or last name or either answer is empty. The outcome arrives as
    // CoreInterface::registerStatus.
    bool signup();

  private:
    User() = default;

    mutable std::mutex mutex_;
    QString email_;                 // guarded by mutex_
    QString firstName_;             // guarded by mutex_
    QString lastName_;              // guarded by mutex_
    LoginCredentials credentials_;  // guarded by mutex_
    RegistrationInfo signupInfo_;   // guarded by mutex_
};

}  // namespace nimbora
