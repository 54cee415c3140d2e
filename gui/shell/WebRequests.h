// The GUI's one way to reach web servers (the portal, the update feed, the account windows' pages).
// Every request carries TLS settings of its own: TLS 1.2 or later, the server's certificate
// verified against the system's certificate authorities plus the PEM bundle the core trusts
// (NIMBORA_CA_BUNDLE), and no redirect followed by Qt: a 3xx reply comes back to the caller, who
// decides whether its target may be trusted. A request that transfers nothing for kTransferTimeout
// ends with an error. The trusted authorities are taken at the object's first request and kept: Qt
// reuses a connection to a host with the settings of the request that opened it, so every request
// of one object carries the same ones. Reading the system's authorities takes a good tenth of a
// second, so the object starts it on a thread of its own when it is made, and the first request
// only waits for what is left of it.
//
// All requests of one object go through its one QNetworkAccessManager. A reply is a child of that
// manager; its receiver deletes it (deleteLater) once finished, else it goes with this object.
//
// Threads: the thread that made the object only (the GUI thread).
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QUrl>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace nimbora {

class WebRequests {
  public:
    static constexpr std::chrono::milliseconds kTransferTimeout{30000};

    WebRequests();
    ~WebRequests();

    WebRequests(const WebRequests&) = delete;
    WebRequests& operator=(const WebRequests&) = delete;

    // A request for `url` with the settings above.
    QNetworkRequest request(const QUrl& url) const;

    // A GET of `url`.
    QNetworkReply* get(const QUrl& url);
    // A POST of `body`, sent with the header Content-Type `contentType`.
    QNetworkReply* post(const QUrl& url, const QByteArray& body, const QByteArray& contentType);

    QNetworkAccessManager& manager() { return *manager_; }

  private:
    // The system's certificate authorities and those of the bundle.
    const QList<QSslCertificate>& trustedAuthorities() const;

    std::unique_ptr<QNetworkAccessManager> manager_;
    // The system's authorities, being read since the construction; taken at the first request.
    mutable std::future<QList<QSslCertificate>> systemAuthorities_;
    mutable std::optional<QList<QSslCertificate>> trustedAuthorities_;  // taken at the first request
};

}  // namespace nimbora
