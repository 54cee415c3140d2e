/*
 * Maps each listed sign-in result to one line of display text through a single switch, translated
 * when the function is called so that it follows the current language.
 */
#include "gui/account/AuthResultText.h"

#include <QCoreApplication>

namespace nimbora {

QString authResultText(NimboraConstants::AuthResults result, const char* context, const char* successText) {
    switch (result) {
        case NimboraConstants::AuthSuccess:
            return QCoreApplication::translate(context, successText);
        case NimboraConstants::AuthRegistrationNotAllowed:
            return QCoreApplication::translate(context, "Registration not allowed");
        case NimboraConstants::AuthUserAlreadyExists:
            return QCoreApplication::translate(context, "User already exists");
        case NimboraConstants::AuthEmailNotFound:
            return QCoreApplication::translate(context, "Email address not found");
        case NimboraConstants::AuthNetworkError:
            return QCoreApplication::translate(context, "Network error");
        case NimboraConstants::AuthUnknownError:
            return QCoreApplication::translate(context, "Unknown error");
        case NimboraConstants::AuthFailure:
            return QCoreApplication::translate(context, "Authentication failure");
    }
    // Reached only by a value that none of the cases lists. The caller then gets a null QString,
    // which a label shows as blank, instead of a wrong message.
    return QString();
}

}  // namespace nimbora
