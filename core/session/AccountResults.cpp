/*
 * Turns a numeric account result into the GUI's enum, and the enum into a fixed text whose view
 * refers to a string literal.
 */
#include "core/session/AccountResults.h"

namespace nimbora {

AuthResult authResultOf(int accountResult) {
    // The cast relies on both sides numbering 0 to 4 alike.
    if (accountResult >= 0 && accountResult <= 4) return static_cast<AuthResult>(accountResult);
    // A cast would be wrong here: 5 is kUnknownError in the enum, while a refused sign-in is 6.
    if (accountResult == 5) return AuthResult::kAuthenticationFailure;
    return AuthResult::kUnknownError;
}

std::string_view authResultText(AuthResult result, bool registration) {
    switch (result) {
        case AuthResult::kSuccess:
            return registration ? "Registration success!" : "Login success";
        case AuthResult::kRegistrationNotAllowed:
            return "Registration not allowed";
        case AuthResult::kUserAlreadyExists:
            return "User already exists";
        case AuthResult::kEmailNotFound:
            return "Email address not found";
        case AuthResult::kNetworkError:
            return "Network error";
        case AuthResult::kUnknownError:
            return "Unknown error";
        case AuthResult::kAuthenticationFailure:
            return "Authentication failure";
    }
    return "Unknown error";
}

}  // namespace nimbora
