/*
 * Builds the addresses and the form that carry a portal login into the browser, and checks what
 * comes back. portalLoginAddress and portalLoginForm make the request, sessionKey vets its answer,
 * and sessionUseAddress takes the accepted key; fallbackAddress serves the same targets without
 * one. The functions keep no state and send nothing.
 */
#include "gui/account/PortalHandOverAddresses.h"

#include "gui/shell/NimboraConstants.h"

namespace nimbora::PortalHandOver {
namespace {

using NimboraConstants::HostRole;
using NimboraConstants::WebPage;

constexpr WebPage kSessionGet{HostRole::Portal, "/login/session/get/"};
constexpr WebPage kFacebookSessionGet{HostRole::Portal, "/login/facebook/session/get/"};
constexpr WebPage kTwitterSessionGet{HostRole::Portal, "/login/twitter/session/get/"};

const QString kFacebook = QStringLiteral("facebook");
const QString kTwitter = QStringLiteral("twitter");

bool isKeyCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

}  // namespace

QUrl incentiveStatusAddress(const QString& email) {
    return NimboraConstants::webAddress(NimboraConstants::kIncentiveStatus, email);
}

QUrl portalLoginAddress(const QString& socialType) {
    if (socialType == kFacebook) return NimboraConstants::webAddress(kFacebookSessionGet);
    if (socialType == kTwitter) return NimboraConstants::webAddress(kTwitterSessionGet);
    return NimboraConstants::webAddress(kSessionGet);
}

QByteArray portalLoginForm(const QString& email, const QString& passwordHash) {
    // Escaping keeps & and = inside a value from splitting the form, and + from being read as a
    // space: "a+b" goes out as "a%2Bb".
    return "email=" + QUrl::toPercentEncoding(email) + "&password=" + QUrl::toPercentEncoding(passwordHash);
}

bool onPortalHost(const QUrl& target) {
    const QUrl portal = NimboraConstants::webAddress(NimboraConstants::kPortalLogin);
    // port(443) makes an address without a port equal to one that names 443. The whole host must
    // match, so a subdomain of the portal's host fails.
    return target.isValid() && target.scheme() == QLatin1String("https") && target.userInfo().isEmpty() &&
           target.host().compare(portal.host(), Qt::CaseInsensitive) == 0 &&
           target.port(443) == portal.port(443);
}

std::optional<QString> sessionKey(const QByteArray& body) {
    const QByteArray key = body.trimmed();
    // Both dot names pass the character test below, but a browser resolves them as path steps:
    // ".." would cut "use/" from the address.
    if (key.size() > kMaxSessionKeyLength || key == "." || key == "..") return std::nullopt;
    for (const char c : key) {
        if (!isKeyCharacter(c)) return std::nullopt;
    }
    return QString::fromLatin1(key);
}

QUrl sessionUseAddress(const QString& key, const QString& target) {
    QString next;
    if (target == kFacebook) {
        next = QStringLiteral("?next=/login/force_auth_facebook/");
    } else if (target == kTwitter) {
        next = QStringLiteral("?next=/login/force_auth_twitter/");
    } else {
        next = QStringLiteral("?next=/account/referrals");
    }
    // The key goes in unescaped, so it must come from sessionKey, whose characters need no
    // escaping in a path. StrictMode gives an invalid QUrl for a malformed address instead of
    // repairing it.
    return QUrl(QStringLiteral("https://") + NimboraConstants::host(HostRole::Portal) +
                    QStringLiteral("/login/session/use/") + key + next,
                QUrl::StrictMode);
}

QUrl fallbackAddress(const QString& target) {
    if (target == kFacebook) return NimboraConstants::webAddress(NimboraConstants::kPortalFacebookLogin);
    if (target == kTwitter) return NimboraConstants::webAddress(NimboraConstants::kPortalTwitterLogin);
    return NimboraConstants::webAddress(NimboraConstants::kInvitation);
}

}  // namespace nimbora::PortalHandOver
