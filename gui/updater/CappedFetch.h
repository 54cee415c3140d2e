// One GET of the self-updater: over the given WebRequests (TLS, the trusted authorities), at most
// `maxBytes` of body, and a redirect followed only to https on the same host and port, at most
// kMaxRedirects times. finished() comes once, unless the fetch was deleted before; the fetch is then
// done and the owner may delete it.
//
// Threads: the GUI thread only.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkReply;

namespace nimbora {

class WebRequests;

class CappedFetch : public QObject {
    Q_OBJECT

  public:
    static constexpr int kMaxRedirects = 5;
    static constexpr qint64 kFeedLimit = 1024 * 1024;

    CappedFetch(WebRequests& web, qint64 maxBytes, QObject* parent = nullptr);
    // Aborts a running request.
    ~CappedFetch() override;

    // Starts the GET of `url`; false (and no finished()) when it could not even start.
    bool start(const QUrl& url);
    // Aborts the running request without finished().
    void abort();

    bool succeeded() const { return error_.isEmpty(); }
    // Why the fetch failed; empty when it succeeded.
    QString error() const { return error_; }
    QByteArray body() const { return body_; }
    // The address the body came from, after the redirects followed.
    QUrl finalUrl() const { return url_; }
    int redirectsFollowed() const { return redirects_; }

    // Whether a redirect from `from` to `to` may be followed: https, the same host and port.
    static bool isTrustedRedirect(const QUrl& from, const QUrl& to);

  signals:
    void finished();

  private:
    bool request(const QUrl& url);
    void onReadyRead();
    void onReplyFinished();
    void finish(const QString& error);
    void dropReply();

    WebRequests& web_;
    const qint64 maxBytes_;
    QPointer<QNetworkReply> reply_;
    QUrl url_;
    QByteArray body_;
    QString error_;
    int redirects_ = 0;
};

}  // namespace nimbora
