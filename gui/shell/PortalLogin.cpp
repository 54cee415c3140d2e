#include "gui/shell/PortalLogin.h"

#include <QHash>
#include <QNetworkReply>
#include <QStringList>
#include <optional>

#include "gui/bridge/CoreApi.h"
#include "gui/bridge/GuiLog.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/StoredLogin.h"
#include "gui/shell/WebRequests.h"

namespace nimbora {
namespace {

using NimboraConstants::HostRole;
using NimboraConstants::WebPage;

// The portal's answers to a login: a session key for the browser, by the kind of login.
constexpr WebPage kSessionGet{HostRole::Portal, "/login/session/get/"};
constexpr WebPage kFacebookSessionGet{HostRole::Portal, "/login/facebook/session/get/"};
constexpr WebPage kTwitterSessionGet{HostRole::Portal, "/login/twitter/session/get/"};
// Followed by the session key.
constexpr WebPage kSessionUse{HostRole::Portal, "/login/session/use/"};

// Redirects of one request followed at most; the next one opens the plain login page.
constexpr int kMaxRedirects = 5;
constexpr qsizetype kMaxSessionKeyLength = 512;

struct PortalCredentials {
    QChar kind;
    QString email;
    QString passwordHash;
};

QChar kindOfSocialType(const QString& socialType) {
    if (socialType == QLatin1String("facebook")) return QLatin1Char('1');
    if (socialType == QLatin1String("twitter")) return QLatin1Char('2');
    return QLatin1Char('0');
}

const WebPage& sessionGetPage(QChar kind) {
    if (kind == QLatin1Char('1')) return kFacebookSessionGet;
    if (kind == QLatin1Char('2')) return kTwitterSessionGet;
    return kSessionGet;
}

// The form body: both values fully percent-encoded, so that a "+" of the e-mail reaches the portal
// as "%2B" rather than a space.
QByteArray formBody(const PortalCredentials& credentials) {
    return "email=" + QUrl::toPercentEncoding(credentials.email) +
           "&password=" + QUrl::toPercentEncoding(credentials.passwordHash);
}

// `page` with `segments` appended to its path, each percent-encoded so that no "/", "?", "#" or
// "%" of a value can change the address; "/" between them and, with `trailingSlash`, at the end.
QUrl withSegments(const WebPage& page, const QStringList& segments, bool trailingSlash) {
    QUrl url = NimboraConstants::webAddress(page);
    QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0) path += '/';
        path += QUrl::toPercentEncoding(segments[i], "!$&'()*+,;=:@");
    }
    if (trailingSlash) path += '/';
    url.setPath(QString::fromLatin1(path), QUrl::StrictMode);
    return url;
}

// The key when `body`, white space trimmed, is one: 1 to 512 letters, digits, "-", "_", "." and
// "~", and not "." or ".." (which a browser would take as a step in the path).
std::optional<QString> sessionKey(const QByteArray& body) {
    const QByteArray key = body.trimmed();
    if (key.isEmpty() || key.size() > kMaxSessionKeyLength || key == "." || key == "..") return std::nullopt;
    for (const char c : key) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_' || c == '.' || c == '~';
        if (!allowed) return std::nullopt;
    }
    return QString::fromLatin1(key);
}

// Whether `target` is on the portal: HTTPS, the portal's host name and port.
bool onPortalHost(const QUrl& target) {
    const QUrl portal = NimboraConstants::webAddress(NimboraConstants::kPortalLogin);
    return target.scheme() == QLatin1String("https") && target.userInfo().isEmpty() &&
           target.host().compare(portal.host(), Qt::CaseInsensitive) == 0 &&
           target.port(443) == portal.port(443);
}

}  // namespace

struct PortalLogin::State {
    // Kept for the object's life, so that a keyring that did not answer is not waited for again.
    StoredLogin storedLogin;
    // What each running request posts and how many redirects led to it.
    struct Pending {
        QByteArray body;
        int redirects = 0;
    };
    QHash<QNetworkReply*, Pending> pending;
};

PortalLogin::PortalLogin(CoreApi& core, WebRequests& web, OpenUrl openUrl, QObject* parent)
    : QObject(parent),
      core_(core),
      web_(web),
      openUrl_(std::move(openUrl)),
      state_(std::make_unique<State>()) {}

PortalLogin::~PortalLogin() {
    // Requests still running end unanswered: their replies are aborted as they are deleted.
    for (QNetworkReply* reply : state_->pending.keys()) {
        reply->disconnect(this);
        reply->deleteLater();
    }
}

void PortalLogin::onWebPortalAction() {
    std::optional<PortalCredentials> credentials;
    if (const std::optional<StoredLogin::Login> stored = state_->storedLogin.read()) {
        credentials = PortalCredentials{
            stored->kind, GuiSettings::readText(NimboraConstants::kCurrentDeviceID1), stored->passwordHash};
    } else if (const LoginCredentials run = core_.getLoginInfo(); !run.passwordHash.isEmpty()) {
        credentials = PortalCredentials{kindOfSocialType(run.socialType), run.email, run.passwordHash};
    }
    if (!credentials) {
        logInfo() << "No login data found. Opening Portal without Unified Login.";
        open(NimboraConstants::webAddress(NimboraConstants::kPortalLogin));
        return;
    }
    logInfo() << "NimboraUI: Initializing Unified " << QString(credentials->kind) << " Portal Login with "
              << credentials->email;
    post(NimboraConstants::webAddress(sessionGetPage(credentials->kind)), formBody(*credentials), 0);
}

void PortalLogin::onInviteAction() {
    openUrl_(withSegments(NimboraConstants::kInvitation,
                          {GuiSettings::readText(NimboraConstants::kCurrentDeviceID1), core_.getAccountId()},
                          true));
}

void PortalLogin::post(const QUrl& url, const QByteArray& body, int redirects) {
    QNetworkReply* reply = web_.post(url, body, QByteArrayLiteral("application/x-www-form-urlencoded"));
    state_->pending.insert(reply, State::Pending{body, redirects});
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onPostReply(reply); });
}

void PortalLogin::onPostReply(QNetworkReply* reply) {
    reply->deleteLater();
    const State::Pending pending = state_->pending.take(reply);
    const QUrl plainLogin = NimboraConstants::webAddress(NimboraConstants::kPortalLogin);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    logInfo() << "NimboraUI: Portal Login Post Reply HTTP CODE " << status;

    if (status == 301) {
        const QUrl named = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (named.isEmpty()) {
            open(plainLogin);
            return;
        }
        const QUrl target = reply->url().resolved(named);
        if (!onPortalHost(target) || pending.redirects >= kMaxRedirects) {
            logWarning() << "NimboraUI: Not following the redirect to " << target.toDisplayString()
                         << " (only " << kMaxRedirects
                         << " to HTTPS on the portal host); opening the portal login page";
            open(plainLogin);
            return;
        }
        logInfo() << "NimboraUI: Found a redirect target for Unified Login! Redirecting to "
                  << target.toDisplayString();
        post(target, pending.body, pending.redirects + 1);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        logWarning() << "NimboraUI: Connection Error (" << reply->errorString() << ")";
        open(plainLogin);
        return;
    }
    const std::optional<QString> key = sessionKey(reply->readAll());
    if (!key) {
        logWarning() << "NimboraUI: The portal's answer is no session key; opening the portal login page";
        open(plainLogin);
        return;
    }
    logInfo() << "NimboraUI: Found session key for Unified Login - ";
    open(withSegments(kSessionUse, {*key}, false));
}

void PortalLogin::open(const QUrl& page) {
    openUrl_(page);
    emit finished(page);
}

}  // namespace nimbora
