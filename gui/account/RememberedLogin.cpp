/*
 * Keeps or removes the login for the automatic start. keep() reads the setting itself and turns
 * into forget() when it is off, so a caller switching it on must store it first.
 */
#include "gui/account/RememberedLogin.h"

#include "gui/bridge/GuiLog.h"
#include "gui/shell/GuiSettings.h"

namespace nimbora::RememberedLogin {
namespace {

const QString kEmailKey = QStringLiteral("CurrentDeviceID1");
const QString kRememberKey = QStringLiteral("RememberLogin");

}  // namespace

bool keep(StoredLogin& store, const LoginCredentials& credentials) {
    if (!GuiSettings::readsOne(kRememberKey)) {
        return forget(store);
    }
    if (credentials.email.isEmpty() || credentials.passwordHash.isEmpty()) {
        logWarning(LogCategory::Gui) << "RememberedLogin: no complete login to keep";
        return false;
    }
    GuiSettings::writeText(kEmailKey, credentials.email);
    // The e-mail is already in the settings by now and stays there when this write fails.
    if (!store.write({StoredLogin::kindOf(credentials.socialType), credentials.passwordHash})) {
        logWarning(LogCategory::Gui) << "RememberedLogin: the login could not be kept";
        return false;
    }
    return true;
}

bool forget(StoredLogin& store) {
    return store.clear();
}

}  // namespace nimbora::RememberedLogin
