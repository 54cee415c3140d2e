// The web portal's login hand-over to the browser: the login is posted as a form to the portal's
// session page for its kind of login, the portal answers a session key, and the browser opens the
// portal's page that uses that key. Redirects of the post are followed only to HTTPS on the
// portal's host.
//
// Every value that enters a form or an address is percent-encoded whole (an e-mail's "+", "&" and
// "%" too), and only a session key of plain characters enters the session page's path.
#pragma once

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QUrl>
#include <optional>

namespace nimbora::PortalHandOver {

// Redirects of one request followed at most.
inline constexpr int kMaxRedirects = 5;
// The longest session key taken.
inline constexpr qsizetype kMaxSessionKeyLength = 512;

// Where a login of `kind` (StoredLogin's kind: '1' facebook, '2' twitter, anything else an e-mail
// login) asks the portal for a session key.
QUrl sessionGetAddress(QChar kind);
// Its form: "email=...&password=...".
QByteArray loginForm(const QString& email, const QString& passwordHash);

// Whether a redirect to `target` may be followed: a valid HTTPS address on the portal's host name
// and port, without user information.
bool onPortalHost(const QUrl& target);

// The session key of the portal's answer `body`, white space around it trimmed: at most
// kMaxSessionKeyLength letters, digits, "-", "_", "." and "~", and not "." or ".." (which a
// browser would take as a step in the path); the empty key too. Nothing for any other answer.
std::optional<QString> sessionKey(const QByteArray& body);

// The portal page that uses `key`; with `next` (a path on the portal), it then goes on to it.
QUrl sessionUseAddress(const QString& key, const QString& next = QString());

}  // namespace nimbora::PortalHandOver
