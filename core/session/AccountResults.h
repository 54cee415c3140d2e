// What the GUI shows for the result of a sign-in or a registration: the results of
// ConfigStore::signIn and ConfigStore::createAccount become the GUI's account results, each with
// its text.
#pragma once

#include <string_view>

namespace nimbora {

// The GUI's account results.
enum class AuthResult : int {
    kSuccess = 0,
    kRegistrationNotAllowed = 1,
    kUserAlreadyExists = 2,
    kEmailNotFound = 3,
    kNetworkError = 4,
    kUnknownError = 5,
    kAuthenticationFailure = 6,
};

// 0 to 4 stay as they are, 5 (a refused sign-in) becomes kAuthenticationFailure, any other value
// kUnknownError.
AuthResult authResultOf(int accountResult);

// The text of a result; success reads "Login success" for a sign-in and "Registration success!"
// for a registration.
std::string_view authResultText(AuthResult result, bool registration);

}  // namespace nimbora
