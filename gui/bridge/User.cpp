/*
 * Holds the current account's credentials, registration record and identity behind one mutex, and
 * starts the login and registration tasks from them. The setters come first; login() and signup()
 * then check a copy and give it to a task, so later changes do not reach a task already started.
 * The lock matters because a successful registration calls setLoginDetails() and login() from a
 * pool thread.
 */
#include "gui/bridge/User.h"

#include "core/runtime/Log.h"
#include "gui/bridge/Task.h"

namespace nimbora {

User* User::instance() {
    static User* const user = new User;
    return user;
}

// With keepIdentity the e-mail address and names stay, but login() and signup() return false until
// new data is set.
void User::reset(bool keepIdentity) {
    const std::lock_guard lock(mutex_);
    credentials_ = LoginCredentials();
    signupInfo_ = RegistrationInfo();
    if (!keepIdentity) {
        email_.clear();
        firstName_.clear();
        lastName_.clear();
    }
}

void User::setLoginInfo(const LoginCredentials& credentials) {
    const std::lock_guard lock(mutex_);
    email_ = credentials.email;
    credentials_ = credentials;
}

void User::setSignupInfo(const RegistrationInfo& info) {
    const std::lock_guard lock(mutex_);
    email_ = info.email;
    signupInfo_ = info;
    firstName_ = info.firstName;
    lastName_ = info.lastName;
    credentials_ = LoginCredentials{info.email, info.password, info.socialType};
}

void User::setLoginDetails(const LoginCredentials& credentials) {
    const std::lock_guard lock(mutex_);
    credentials_ = credentials;
    email_ = credentials.email;
}

QString User::getEmail() const {
    const std::lock_guard lock(mutex_);
    return email_;
}

LoginCredentials User::getLoginInfo() const {
    const std::lock_guard lock(mutex_);
    return credentials_;
}

RegistrationInfo User::getSignupInfo() const {
    const std::lock_guard lock(mutex_);
    return signupInfo_;
}

bool User::isSocialUser() const {
    const std::lock_guard lock(mutex_);
    // The registration record counts too: after a social registration, setLoginDetails() with an
    // empty socialType still leaves this true until the record is replaced or reset.
    return !credentials_.socialType.isEmpty() || !signupInfo_.socialType.isEmpty();
}

bool User::login() {
    // One copy under one lock, so the address and hash checked here belong together.
    const LoginCredentials credentials = getLoginInfo();
    if (credentials.email.isEmpty() || credentials.passwordHash.isEmpty()) {
        return false;
    }
    (new LoginTask(credentials))->start();
    return true;
}

bool User::signup() {
    const RegistrationInfo info = getSignupInfo();
    if (info.email.isEmpty() || info.password.isEmpty() || info.firstName.isEmpty() ||
        info.lastName.isEmpty() || info.answer1.isEmpty() || info.answer2.isEmpty()) {
        return false;
    }
    // Never the password or the answers.
    logInfo(LogCategory::Gui) << "User: Registering with " << info.email.toStdString() << " "
                              << info.firstName.toStdString() << " " << info.lastName.toStdString() << " "
                              << info.question1 << " " << info.question2;
    (new SignInTask(info))->start();
    // True means only that the task was queued; the result arrives later as a SignInTaskResponse.
    return true;
}

}  // namespace nimbora
