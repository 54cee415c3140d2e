/*
 * Checks which servers WebRequests trusts and what it hands back to its caller, using local HTTPS
 * servers with certificates from test authorities. The fixture writes its authority's certificate
 * to a temporary file, names that file in NIMBORA_CA_BUNDLE and then builds the server and the
 * client, so the order of its members matters. One test reads the settings of a request without
 * sending it. The others send requests, wait in finished() and compare the reply with what the
 * server recorded. A test that needs another bundle changes the variable first and then builds its
 * own WebRequests.
 */
#include <gtest/gtest.h>

#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <memory>
#include <optional>

#include "gui/shell/WebRequests.h"
#include "tests/gui/support/RecordingWebServer.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

using test::RecordingWebServer;
using test::TestHttpRequest;
using test::TestHttpResponse;

// A local TLS round trip takes well under a second, also under the sanitizers.
constexpr int kReplyWaitMs = 20000;

// Waits for `reply` to finish; it is deleted with the test.
std::unique_ptr<QNetworkReply> finished(QNetworkReply* reply) {
    std::unique_ptr<QNetworkReply> owned(reply);
    if (!reply->isFinished()) {
        QSignalSpy done(reply, &QNetworkReply::finished);
        // ASSERT_TRUE cannot be used in a function that returns a value, so after a timeout the
        // test goes on with an unfinished reply.
        EXPECT_TRUE(done.wait(kReplyWaitMs));
    }
    return owned;
}

class WebRequestsTest : public ::testing::Test {
  protected:
    test::TempDir folders_{"web-requests"};
    test::TestCertificateAuthority authority_;
    // Needs both members above it: the folder to write into and the authority whose certificate is
    // written.
    const std::filesystem::path bundle_ = authority_.writeCertificate(folders_ / "ca.pem");
    test::ScopedEnvironment environment_{{{"NIMBORA_CA_BUNDLE", bundle_.string()}}};
    RecordingWebServer server_{authority_};
    WebRequests web_;
};

TEST_F(WebRequestsTest, EachRequestVerifiesTls12OrLaterAgainstTheSystemAndTheBundle) {
    struct BundleCase {
        const char* name;
        std::optional<std::string> bundle;  // NIMBORA_CA_BUNDLE; nullopt: unset
        bool trustsTestAuthority;
    };
    const std::vector<BundleCase> cases = {
        {"the test authority's file", bundle_.string(), true},
        {"unset", std::nullopt, false},
        {"empty", "", false},
        {"a missing file", (folders_ / "missing.pem").string(), false},
    };
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    // value(0) gives a null certificate when the file holds none. The assertion below stops there,
    // because the later contains() checks would then say nothing about the bundle.
    const QSslCertificate testAuthority =
        QSslCertificate::fromPath(QString::fromStdString(bundle_.string())).value(0);
    ASSERT_FALSE(testAuthority.isNull());
    for (const BundleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first argument sets variables and the second lists those to remove. For the nullopt
        // case the map is empty, so the value set by the fixture is gone as well.
        const test::ScopedEnvironment bundle(
            c.bundle ? std::map<std::string, std::string>{{"NIMBORA_CA_BUNDLE", *c.bundle}}
                     : std::map<std::string, std::string>{},
            {"NIMBORA_CA_BUNDLE"});
        // A new object for each case, since web_ was built under the fixture's bundle. The host is
        // never contacted, because only the request is built.
        const QNetworkRequest request = WebRequests().request(QUrl("https://portal.example.test/login"));
        const QSslConfiguration tls = request.sslConfiguration();
        EXPECT_EQ(tls.protocol(), QSsl::TlsV1_2OrLater);
        EXPECT_EQ(tls.peerVerifyMode(), QSslSocket::VerifyPeer);
        EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(),
                  int(QNetworkRequest::ManualRedirectPolicy));
        EXPECT_EQ(request.transferTimeout(), int(WebRequests::kTransferTimeout.count()));
        // With 140 system certificates the first case must give 141 and the others 140: a bundle
        // adds to the system's authorities, and an unusable one takes none of them away.
        EXPECT_EQ(tls.caCertificates().size(), system.size() + (c.trustsTestAuthority ? 1 : 0));
        EXPECT_EQ(tls.caCertificates().contains(testAuthority), c.trustsTestAuthority);
        for (const QSslCertificate& authority : system) {
            EXPECT_TRUE(tls.caCertificates().contains(authority));
        }
    }
}

TEST_F(WebRequestsTest, OnlyAServerOfATrustedAuthorityIsReached) {
    server_.setRoute([](const TestHttpRequest&) { return TestHttpResponse{200, "hello"}; });
    test::TestCertificateAuthority otherAuthority("Other Test CA");
    RecordingWebServer otherServer(otherAuthority);
    otherServer.setRoute([](const TestHttpRequest&) { return TestHttpResponse{200, "hello"}; });

    const auto trusted = finished(web_.get(server_.qurl("/page")));
    EXPECT_EQ(trusted->error(), QNetworkReply::NoError) << trusted->errorString().toStdString();
    EXPECT_EQ(trusted->readAll(), "hello");
    EXPECT_EQ(server_.requests().size(), 1u);

    // The handshake fails before any HTTP is sent, which is why the other server must have
    // recorded nothing.
    const auto untrusted = finished(web_.get(otherServer.qurl("/page")));
    EXPECT_EQ(untrusted->error(), QNetworkReply::SslHandshakeFailedError);
    EXPECT_TRUE(otherServer.requests().empty());

    // The same server answered a moment ago, so the missing bundle alone makes the difference. Its
    // count stays at 1 because the second request never got through.
    const test::ScopedEnvironment noBundle({}, {"NIMBORA_CA_BUNDLE"});
    WebRequests withoutBundleWeb;
    const auto withoutBundle = finished(withoutBundleWeb.get(server_.qurl("/page")));
    EXPECT_EQ(withoutBundle->error(), QNetworkReply::SslHandshakeFailedError);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(WebRequestsTest, ARedirectComesBackToTheCallerUnfollowed) {
    server_.setRoute([](const TestHttpRequest& request) {
        TestHttpResponse response{301, "moved"};
        if (request.target == "/form") response.headers = {{"Location", "/elsewhere"}};
        return response;
    });
    const auto reply =
        finished(web_.post(server_.qurl("/form"), "a=1&b=2", "application/x-www-form-urlencoded"));
    // Under the manual redirect policy a 301 is an ordinary finished reply, so callers must look
    // at the status and not just at error().
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 301);
    // The target comes back as the server wrote it. A relative one like this must be resolved
    // against the request's URL before use.
    EXPECT_EQ(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), QUrl("/elsewhere"));
    const std::vector<TestHttpRequest> requests = server_.requests();
    // A followed redirect would show up here as a second request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "a=1&b=2");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
}

}  // namespace
}  // namespace nimbora
