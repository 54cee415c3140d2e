/*
 * Builds the addresses and the form of the portal login and judges what the network sends back,
 * without sending or storing anything itself. A caller posts loginForm to sessionGetAddress, asks
 * onPortalHost before it follows a redirect, and passes a non-empty key from sessionKey on to
 * sessionUseAddress.
 */
#include "gui/shell/PortalHandOver.h"

#include "gui/shell/NimboraConstants.h"

namespace nimbora::PortalHandOver {
namespace {

using NimboraConstants::HostRole;
using NimboraConstants::WebPage;

// The portal's answers to a login: a session key for the browser, by the kind of login.
constexpr WebPage kSessionGet{HostRole::Portal, "/login/session/get/"};
constexpr WebPage kFacebookSessionGet{HostRole::Portal, "/login/facebook/session/get/"};
constexpr WebPage kTwitterSessionGet{HostRole::Portal, "/login/twitter/session/get/"};
// Followed by the session key.
constexpr WebPage kSessionUse{HostRole::Portal, "/login/session/use/"};

bool isKeyCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

}  // namespace

QUrl sessionGetAddress(QChar kind) {
    if (kind == u'1') return NimboraConstants::webAddress(kFacebookSessionGet);
    if (kind == u'2') return NimboraConstants::webAddress(kTwitterSessionGet);
    return NimboraConstants::webAddress(kSessionGet);
}

QByteArray loginForm(const QString& email, const QString& passwordHash) {
    return "email=" + QUrl::toPercentEncoding(email) + "&password=" + QUrl::toPercentEncoding(passwordHash);
}

bool onPortalHost(const QUrl& target) {
    const QUrl portal = NimboraConstants::webAddress(NimboraConstants::kPortalLogin);
    // A missing port counts as 443 on both sides, so a target with ":443" written out still
    // matches.
    return target.isValid() && target.scheme() == QLatin1String("https") && target.userInfo().isEmpty() &&
           target.host().compare(portal.host(), Qt::CaseInsensitive) == 0 &&
           target.port(443) == portal.port(443);
}

std::optional<QString> sessionKey(const QByteArray& body) {
    const QByteArray key = body.trimmed();
    if (key.size() > kMaxSessionKeyLength || key == "." || key == "..") return std::nullopt;
    for (const char c : key) {
        if (!isKeyCharacter(c)) return std::nullopt;
    }
    return QString::fromLatin1(key);
}

QUrl sessionUseAddress(const QString& key, const QString& next) {
    QUrl address = NimboraConstants::webAddress(kSessionUse, key);
    // StrictMode takes `next` as already encoded: an unencoded "&" in it would begin another query
    // parameter.
    if (!next.isEmpty()) address.setQuery(QStringLiteral("next=") + next, QUrl::StrictMode);
    return address;
}

}  // namespace nimbora::PortalHandOver
