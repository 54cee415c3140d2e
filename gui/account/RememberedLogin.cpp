#include "gui/account/RememberedLogin.h"

#include "gui/bridge/GuiLog.h"
#include "gui/shell/GuiSettings.h"

namespace nimbora::RememberedLogin {
namespace {

const QString kEmailKey = QStringLiteral("CurrentDeviceID1");
const QString kRememberKey = QStringLiteral("RememberLogin");
const QString kFacebook = QStringLiteral("facebook");
const QString kTwitter = QStringLiteral("twitter");

}  // namespace

QChar kindOf(const QString& socialType) {
    if (socialType == kFacebook) return u'1';
    if (socialType == kTwitter) return u'2';
    return u'0';
}

QString socialTypeOf(QChar kind) {
    if (kind == u'1') return kFacebook;
    if (kind == u'2') return kTwitter;
    return {};
}

bool keep(StoredLogin& store, const LoginCredentials& credentials) {
    if (!GuiSettings::readsOne(kRememberKey)) {
        return forget(store);
    }
    if (credentials.email.isEmpty() || credentials.passwordHash.isEmpty()) {
        logWarning() << "RememberedLogin: no complete login to keep";
        return false;
    }
    GuiSettings::writeText(kEmailKey, credentials.email);
    if (!store.write({kindOf(credentials.socialType), credentials.passwordHash})) {
        logWarning() << "RememberedLogin: the login could not be kept";
        return false;
    }
    return true;
}

bool forget(StoredLogin& store) {
    return store.clear();
}

}  // namespace nimbora::RememberedLogin
