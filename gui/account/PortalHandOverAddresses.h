// The web addresses of the getting-started dialog's requests and hand-overs to the browser: the
// incentive status of a user, the portal login by kind of login and its form, the session key the
// portal answers and the pages the browser opens with it, or without it.
//
// Every value that enters an address or a form is percent-encoded whole (an e-mail's "+", "&" and
// "%" too), and only a session key of plain characters enters the session page's path.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

namespace nimbora::PortalHandOver {

// Redirects of one request followed at most.
inline constexpr int kMaxRedirects = 5;
// The longest session key taken.
inline constexpr qsizetype kMaxSessionKeyLength = 512;

// The portal's page of `email`'s completed incentives.
QUrl incentiveStatusAddress(const QString& email);

// Where a login of `socialType` ("facebook", "twitter", anything else an e-mail login) asks the
// portal for a session key.
QUrl portalLoginAddress(const QString& socialType);
// Its form: "email=...&password=...".
QByteArray portalLoginForm(const QString& email, const QString& passwordHash);

// Whether a redirect to `target` may be followed: HTTPS to the portal's host name and port,
// without user information.
bool onPortalHost(const QUrl& target);

// The session key of the portal's answer `body`, white space around it trimmed: at most
// kMaxSessionKeyLength letters, digits, "-", "_", "." and "~", and not "." or ".."; the empty key
// too. Nothing for any other answer.
std::optional<QString> sessionKey(const QByteArray& body);

// The portal page that uses `key` and then goes on to the page of `target` ("facebook",
// "twitter", anything else the referrals page).
QUrl sessionUseAddress(const QString& key, const QString& target);

// The page of `target` without a session, where the user signs in by hand.
QUrl fallbackAddress(const QString& target);

}  // namespace nimbora::PortalHandOver
