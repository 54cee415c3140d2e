// The results of a login or a registration as the account screens see them: the argument of
// CoreInterface's loginStatus and registerStatus signals.
#pragma once

#include <QMetaType>

namespace nimbora::NimboraConstants {

enum AuthResults : int {
    AuthSuccess = 0,
    AuthRegistrationNotAllowed = 1,
    AuthUserAlreadyExists = 2,
    AuthEmailNotFound = 3,
    AuthNetworkError = 4,
    AuthUnknownError = 5,
    AuthFailure = 6,  // the e-mail and password (or social identity) were refused
};

// The account result of a core sign-in or account-creation code: 0 to 4 keep their value, the
// core's refusal (5) is an authentication failure, and any other code is an unknown error.
constexpr AuthResults authResultFromCore(int coreResult) {
    if (coreResult >= AuthSuccess && coreResult <= AuthNetworkError) {
        return static_cast<AuthResults>(coreResult);
    }
    return coreResult == 5 ? AuthFailure : AuthUnknownError;
}

}  // namespace nimbora::NimboraConstants

Q_DECLARE_METATYPE(nimbora::NimboraConstants::AuthResults)
