// A TLS web server on 127.0.0.1 for the GUI's web requests: it presents a certificate of the given
// test authority, answers each request with the route the test set (404 without one), or with the
// responses it scripted in turn, and records every request it was sent.
#pragma once

#include <QString>
#include <QUrl>
#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/service/HttpTestHandler.h"
#include "tests/support/service/TestCertificates.h"
#include "tests/support/service/TlsTestServer.h"

namespace nimbora::test {

class RecordingWebServer {
  public:
    using Route = std::function<TestHttpResponse(const TestHttpRequest&)>;

    explicit RecordingWebServer(const TestCertificateAuthority& authority)
        : server_(authority.issueServerCertificate(), httpHandler([this](const TestHttpRequest& request) {
                      std::lock_guard lock(mutex_);
                      requests_.push_back(request);
                      return route_ ? route_(request) : TestHttpResponse{404, "no route\n"};
                  })) {}

    void setRoute(Route route) {
        std::lock_guard lock(mutex_);
        route_ = std::move(route);
    }
    // Answers the i-th request from now on with responses[i], and every later one with the last.
    void script(std::vector<TestHttpResponse> responses) {
        auto served = std::make_shared<std::size_t>(0);
        setRoute([responses = std::move(responses), served](const TestHttpRequest&) {
            if (responses.empty()) return TestHttpResponse{404, "no route\n"};
            return responses[std::min((*served)++, responses.size() - 1)];
        });
    }
    std::vector<TestHttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    int port() const { return server_.port(); }
    // "127.0.0.1:<port>".
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server_.port()); }
    // "https://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const { return server_.url(path); }
    QUrl qurl(const std::string& path) const { return QUrl(QString::fromStdString(url(path))); }

  private:
    mutable std::mutex mutex_;
    Route route_;                            // guarded by mutex_
    std::vector<TestHttpRequest> requests_;  // guarded by mutex_
    TlsTestServer server_;                   // last: its threads end before the rest goes
};

}  // namespace nimbora::test
