/*
 * Fetches one https body into memory up to a byte limit and follows redirects itself. start()
 * resets the state and request() opens a hop; the reply's signals then open the next hop or reach
 * finish(), which records the outcome and emits finished(). The steps share reply_: while it is
 * null no request runs and the handlers return at once.
 */
#include "gui/updater/CappedFetch.h"

#include <QNetworkReply>

#include "gui/shell/WebRequests.h"

namespace nimbora {

CappedFetch::CappedFetch(WebRequests& web, qint64 maxBytes, QObject* parent)
    : QObject(parent), web_(web), maxBytes_(maxBytes) {}

CappedFetch::~CappedFetch() {
    abort();
}

// A missing port counts as 443, so an address without a port matches the same host with 443
// written out. A user name or password in the target refuses it.
bool CappedFetch::isTrustedRedirect(const QUrl& from, const QUrl& to) {
    return to.isValid() && to.scheme() == QLatin1String("https") && to.userInfo().isEmpty() &&
           to.host().compare(from.host(), Qt::CaseInsensitive) == 0 && to.port(443) == from.port(443);
}

bool CappedFetch::start(const QUrl& url) {
    redirects_ = 0;
    error_.clear();
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        return false;
    }
    return request(url);
}

bool CappedFetch::request(const QUrl& url) {
    dropReply();
    url_ = url;
    body_.clear();
    QNetworkReply* reply = web_.get(url);
    // A reply that has already failed is dropped before its signals are connected, so the caller
    // learns of it from the result alone.
    if (reply->isFinished() && reply->error() != QNetworkReply::NoError) {
        reply->abort();
        reply->deleteLater();
        return false;
    }
    reply_ = reply;
    connect(reply, &QNetworkReply::readyRead, this, &CappedFetch::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &CappedFetch::onReplyFinished);
    return true;
}

void CappedFetch::abort() {
    dropReply();
}

void CappedFetch::dropReply() {
    if (!reply_) {
        return;
    }
    QNetworkReply* reply = reply_.data();
    // Cleared and disconnected before abort(), which can emit finished() at once; the handlers
    // would otherwise take a deliberate stop for a failed reply. The deletion is deferred because
    // this also runs inside the reply's own signals.
    reply_.clear();
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

void CappedFetch::onReadyRead() {
    if (!reply_) {
        return;
    }
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300 && status < 400) {
        reply_->readAll();  // a redirect's body is not kept
        return;
    }
    // Reads at most one byte past the limit, enough to tell a full body from an overlong one: with
    // a limit of 1048576 and 1048000 bytes held, up to 577 more are read, and a body of 1048577
    // fails.
    body_.append(reply_->read(maxBytes_ + 1 - body_.size()));
    if (body_.size() > maxBytes_) {
        finish(QStringLiteral("more than %1 bytes").arg(maxBytes_));
    }
}

void CappedFetch::onReplyFinished() {
    if (!reply_) {
        return;
    }
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant target = reply_->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (status >= 300 && status < 400 && target.isValid()) {
        // The target may be relative, so it is resolved against url_, the hop that sent it.
        const QUrl next = url_.resolved(target.toUrl());
        if (!isTrustedRedirect(url_, next)) {
            finish(QStringLiteral("a redirect to an untrusted address: ") + next.toString());
            return;
        }
        // Counts the hops already followed: with 5 behind it, a sixth redirect fails.
        if (redirects_ >= kMaxRedirects) {
            finish(QStringLiteral("more than %1 redirects").arg(kMaxRedirects));
            return;
        }
        ++redirects_;
        if (!request(next)) {
            finish(QStringLiteral("the request to ") + next.toString() + QStringLiteral(" could not start"));
        }
        return;
    }
    if (reply_->error() != QNetworkReply::NoError) {
        finish(reply_->errorString());
        return;
    }
    if (status != 200) {
        finish(QStringLiteral("HTTP status %1").arg(status));
        return;
    }
    onReadyRead();
    if (reply_) {
        finish(QString());
    }
}

void CappedFetch::finish(const QString& error) {
    dropReply();
    error_ = error;
    // No partial body is left beside an error, and the signal comes last so that its slots see the
    // final state.
    if (!error.isEmpty()) {
        body_.clear();
    }
    emit finished();
}

}  // namespace nimbora
