// The credentials of one login, carried from the account screens through the current user to a
// login task.
#pragma once

#include <QString>

namespace nimbora {

struct LoginCredentials {
    QString email;
    // For an e-mail login the password hash the core computed; for a social login the identifier
    // the social network delivered; right after User::setSignupInfo the password as typed.
    QString passwordHash;
    // Empty for an e-mail login, "facebook" or "twitter" for a social login.
    QString socialType;
};

}  // namespace nimbora
