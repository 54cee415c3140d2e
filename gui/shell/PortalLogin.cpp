/*
 * Picks the login to use, posts it to the portal and turns the answer into one page for the
 * browser. onWebPortalAction starts the chain with post; each reply comes back to onPostReply,
 * which either posts again for a redirect or ends the chain in open. The pending table in State
 * ties each reply to its form and redirect count, so that chains running side by side do not mix.
 */
#include "gui/shell/PortalLogin.h"

#include <QHash>
#include <QNetworkReply>
#include <QStringList>
#include <optional>

#include "gui/bridge/CoreApi.h"
#include "gui/bridge/GuiLog.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/PortalHandOver.h"
#include "gui/shell/StoredLogin.h"
#include "gui/shell/WebRequests.h"

namespace nimbora {
namespace {

using NimboraConstants::WebPage;

struct PortalCredentials {
    QChar kind;
    QString email;
    QString passwordHash;
};

// `page` with `segments` appended to its path, each percent-encoded so that no "/", "?", "#" or
// "%" of a value can change the address; "/" between them and, with `trailingSlash`, at the end.
QUrl withSegments(const WebPage& page, const QStringList& segments, bool trailingSlash) {
    QUrl url = NimboraConstants::webAddress(page);
    // The path is read in encoded form because the segments are appended encoded; mixing the two
    // forms would change the meaning of "%".
    QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (i > 0) path += '/';
        // The listed characters may stand plainly in a path segment; "a/b" still becomes "a%2Fb"
        // and stays one segment.
        path += QUrl::toPercentEncoding(segments[i], "!$&'()*+,;=:@");
    }
    if (trailingSlash) path += '/';
    // StrictMode keeps the escapes as written, whereas DecodedMode would turn the "%" of "%2F"
    // into "%25".
    url.setPath(QString::fromLatin1(path), QUrl::StrictMode);
    return url;
}

}  // namespace

struct PortalLogin::State {
    // Kept for the object's life, so that a keyring that did not answer is not waited for again.
    StoredLogin storedLogin;
    // What each running request posts and how many redirects led to it.
    struct Pending {
        // Kept because a redirect is answered by posting the same form again.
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
        // Disconnected first, so that a reply ending during the teardown cannot reach onPostReply
        // and the state it uses.
        reply->disconnect(this);
        reply->deleteLater();
    }
}

void PortalLogin::onWebPortalAction() {
    std::optional<PortalCredentials> credentials;
    // The stored login wins, with its e-mail taken from the settings. The login of this run counts
    // only if it has a password hash; an empty one leaves `credentials` unset.
    if (const std::optional<StoredLogin::Login> stored = state_->storedLogin.read()) {
        credentials = PortalCredentials{
            stored->kind, GuiSettings::readText(NimboraConstants::kCurrentDeviceID1), stored->passwordHash};
    } else if (const LoginCredentials run = core_.getLoginInfo(); !run.passwordHash.isEmpty()) {
        credentials = PortalCredentials{StoredLogin::kindOf(run.socialType), run.email, run.passwordHash};
    }
    if (!credentials) {
        logInfo(LogCategory::Gui) << "No login data found. Opening Portal without Unified Login.";
        open(NimboraConstants::webAddress(NimboraConstants::kPortalLogin));
        return;
    }
    logInfo(LogCategory::Gui) << "NimboraUI: Initializing Unified " << QString(credentials->kind)
                              << " Portal Login with " << credentials->email;
    post(PortalHandOver::sessionGetAddress(credentials->kind),
         PortalHandOver::loginForm(credentials->email, credentials->passwordHash), 0);
}

void PortalLogin::onInviteAction() {
    openUrl_(withSegments(NimboraConstants::kInvitation,
                          {GuiSettings::readText(NimboraConstants::kCurrentDeviceID1), core_.getAccountId()},
                          true));
}

void PortalLogin::post(const QUrl& url, const QByteArray& body, int redirects) {
    QNetworkReply* reply = web_.post(url, body, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // The entry must be there before the reply finishes, since onPostReply takes its form and
    // count from it.
    state_->pending.insert(reply, State::Pending{body, redirects});
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onPostReply(reply); });
}

void PortalLogin::onPostReply(QNetworkReply* reply) {
    // Deletion waits for the event loop because this runs inside the reply's own signal; the reply
    // can still be read below.
    reply->deleteLater();
    // Taking the entry out leaves the destructor only the requests still running.
    const State::Pending pending = state_->pending.take(reply);
    const QUrl plainLogin = NimboraConstants::webAddress(NimboraConstants::kPortalLogin);
    // Without an HTTP answer the attribute is empty and the status reads 0, which leads to the
    // error check below.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    logInfo(LogCategory::Gui) << "NimboraUI: Portal Login Post Reply HTTP CODE " << status;

    if (status == 301) {
        const QUrl named = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (named.isEmpty()) {
            open(plainLogin);
            return;
        }
        // The target may be relative: "/login/x" is resolved against the address that answered,
        // and the host check needs the full address.
        const QUrl target = reply->url().resolved(named);
        // Checked before posting, because the form carries the password hash. The first post
        // counts 0 redirects, so the replies to counts 0 to 4 may be followed and the one to count
        // 5 is refused: six posts at most.
        if (!PortalHandOver::onPortalHost(target) || pending.redirects >= PortalHandOver::kMaxRedirects) {
            logWarning(LogCategory::Gui)
                << "NimboraUI: Not following the redirect to " << target.toDisplayString() << " (only "
                << PortalHandOver::kMaxRedirects
                << " to HTTPS on the portal host); opening the portal login page";
            open(plainLogin);
            return;
        }
        logInfo(LogCategory::Gui) << "NimboraUI: Found a redirect target for Unified Login! Redirecting to "
                                  << target.toDisplayString();
        post(target, pending.body, pending.redirects + 1);
        return;
    }
    // Tested before the body is read, so that the text of an error page is never taken for a key.
    if (reply->error() != QNetworkReply::NoError) {
        logWarning(LogCategory::Gui) << "NimboraUI: Connection Error (" << reply->errorString() << ")";
        open(plainLogin);
        return;
    }
    // An empty key is no session: the plain login page opens.
    const std::optional<QString> key = PortalHandOver::sessionKey(reply->readAll());
    if (!key || key->isEmpty()) {
        logWarning(LogCategory::Gui)
            << "NimboraUI: The portal's answer is no session key; opening the portal login page";
        open(plainLogin);
        return;
    }
    logInfo(LogCategory::Gui) << "NimboraUI: Found session key for Unified Login - ";
    open(PortalHandOver::sessionUseAddress(*key));
}

// The common end of a portal request: a followed redirect does not pass here, so `finished` comes
// once per chain. onInviteAction calls openUrl_ directly and emits nothing.
void PortalLogin::open(const QUrl& page) {
    openUrl_(page);
    emit finished(page);
}

}  // namespace nimbora
