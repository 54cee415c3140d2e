/*
 * Builds network requests that share one TLS policy and sends them through one access manager.
 * Construction starts reading the system's certificates in the background; the first request waits
 * for that result, adds the bundle's certificates and caches the sum. get and post both go through
 * request, so a new kind of request should do so too to keep the policy.
 */
#include "gui/shell/WebRequests.h"

#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include "core/facade/DeploymentSettings.h"
#include "gui/bridge/GuiLog.h"

namespace nimbora {
namespace {

// The certificates of the PEM bundle the core trusts; none when no bundle is named or it holds
// no certificate (with a log line, so that a wrong path shows).
QList<QSslCertificate> bundleAuthorities() {
    const QString path = QString::fromStdString(caBundle());
    if (path.isEmpty()) return {};
    // FixedString takes the path literally, so a "*" or "[" in a folder name is not read as a
    // wildcard.
    const QList<QSslCertificate> certificates =
        QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (certificates.isEmpty()) {
        logWarning(LogCategory::Gui) << "WebRequests: no certificate read from the CA bundle " << path
                                     << (QFileInfo::exists(path) ? "" : " (no such file)");
    }
    return certificates;
}

}  // namespace

// The task captures nothing of this object, so it shares no state with the GUI thread but the
// future.
WebRequests::WebRequests()
    : manager_(std::make_unique<QNetworkAccessManager>()),
      systemAuthorities_(
          std::async(std::launch::async, [] { return QSslConfiguration::systemCaCertificates(); })) {}

// Waits for the background read if it is still running, as a future from std::async does when
// destroyed.
WebRequests::~WebRequests() = default;

const QList<QSslCertificate>& WebRequests::trustedAuthorities() const {
    // A future's get may be called only once, so the result is kept in the optional. The bundle is
    // read at this moment as well; later changes to it go unnoticed by this object.
    if (!trustedAuthorities_) trustedAuthorities_ = systemAuthorities_.get() + bundleAuthorities();
    return *trustedAuthorities_;
}

QNetworkRequest WebRequests::request(const QUrl& url) const {
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setCaCertificates(trustedAuthorities());
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(kTransferTimeout.count()));
    return request;
}

QNetworkReply* WebRequests::get(const QUrl& url) {
    return manager_->get(request(url));
}

QNetworkReply* WebRequests::post(const QUrl& url, const QByteArray& body, const QByteArray& contentType) {
    // The local variable hides the method of the same name, hence `this->`.
    QNetworkRequest request = this->request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    return manager_->post(request, body);
}

}  // namespace nimbora
