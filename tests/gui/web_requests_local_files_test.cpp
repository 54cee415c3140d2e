// The GUI's web requests against the local service's files: what LocalService::putFile stores
// arrives byte-exact, LocalService::httpRoute bends single answers (a redirect, a cut body, an
// error until cleared) and LocalService::httpLog lists what was asked.
#include <gtest/gtest.h>

#include <QNetworkReply>
#include <QSignalSpy>
#include <memory>
#include <stdexcept>
#include <string>

#include "gui/shell/WebRequests.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace {

// A local TLS round trip of a megabyte takes well under a second, also under the sanitizers.
constexpr int kLocalFilesReplyWaitMs = 20000;

// Members are built from top to bottom: the service first, as it supplies the certificate path,
// then the environment variable naming that path, and web_ last, so that the variable is already
// in place when it is constructed.
class WebRequestsLocalFilesTest : public ::testing::Test {
  protected:
    // Waits for a GET of `path` on the service to finish; the reply is deleted with the test.
    std::unique_ptr<QNetworkReply> get(const std::string& path) {
        std::unique_ptr<QNetworkReply> reply(web_.get(url(path)));
        // A reply that has already finished will not emit the signal again, so waiting for it
        // would run into the full timeout and fail.
        if (!reply->isFinished()) {
            QSignalSpy done(reply.get(), &QNetworkReply::finished);
            EXPECT_TRUE(done.wait(kLocalFilesReplyWaitMs));
        }
        return reply;
    }

    QUrl url(const std::string& path) const {
        return QUrl(QString::fromStdString("https://" + service_.bootstrapHost() + path));
    }

    // Gives 0 when no HTTP status arrived, since the attribute is then an invalid QVariant.
    static int status(const QNetworkReply& reply) {
        return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    test::LocalService service_{test::singleProcessArguments()};
    test::ScopedEnvironment environment_{{{"NIMBORA_CA_BUNDLE", service_.caPath().string()}}};
    WebRequests web_;
};

TEST_F(WebRequestsLocalFilesTest, StoredFilesArriveByteExactAndEveryRequestIsLogged) {
    std::string package;
    // Since 7 is odd, the pattern runs through all 256 byte values, zero bytes and line ends
    // included, before it repeats. The loop stops at 1048577 bytes, one more than 1 MiB.
    for (int i = 0; package.size() <= (1 << 20); ++i) package.push_back(static_cast<char>(i * 7 % 256));
    service_.putFile("/updates/NimboraUpdate-2.0.deb", package);
    service_.putFile("/updates/feed.xml", "<feed/>\n");
    // Reading the log from this id on leaves just the two GETs below to be counted.
    const int before = service_.lastHttpRequestId();

    const auto stored = get("/updates/NimboraUpdate-2.0.deb");
    EXPECT_EQ(stored->error(), QNetworkReply::NoError) << stored->errorString().toStdString();
    EXPECT_EQ(stored->header(QNetworkRequest::ContentLengthHeader).toLongLong(),
              static_cast<qint64>(package.size()));
    EXPECT_EQ(stored->readAll().toStdString(), package);
    const auto missing = get("/updates/other.xml");
    EXPECT_EQ(status(*missing), 404);

    const std::vector<test::HttpRequestSeen> seen = service_.httpLog(before);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/updates/NimboraUpdate-2.0.deb");
    EXPECT_EQ(seen[0].host, service_.bootstrapHost());
    EXPECT_EQ(seen[1].path, "/updates/other.xml");
    EXPECT_EQ(service_.lastHttpRequestId(), seen[1].id);

    // One path with a parent step, one with an empty segment, one without the leading slash, and
    // "/init", which is well formed and must be refused all the same.
    for (const char* path : {"/updates/../feed.xml", "/updates//feed.xml", "updates/feed.xml", "/init"}) {
        EXPECT_THROW(service_.putFile(path, "x"), std::runtime_error) << path;
    }
}

TEST_F(WebRequestsLocalFilesTest, RoutesRedirectCutAndFailUntilUsedUpOrCleared) {
    const std::string feed(100000, 'f');
    service_.putFile("/feed.xml", feed);
    const std::string target = url("/moved/feed.xml").toString().toStdString();
    // The two routes are used up in the order they were added: the first GET gets the redirect,
    // the second the cut body, and the third finds no route left and gets the stored file.
    service_.httpRoute("/feed.xml", 302, target);
    service_.httpRoute("/feed.xml", 200, "", 4000);

    const auto redirected = get("/feed.xml");
    EXPECT_EQ(status(*redirected), 302);
    EXPECT_EQ(
        redirected->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().toString().toStdString(),
        target);

    const auto cut = get("/feed.xml");
    EXPECT_NE(cut->error(), QNetworkReply::NoError);
    // The header still announces the stored file's full 100000 bytes while at most 4000 arrive.
    // That mismatch is what the client must report as an error.
    EXPECT_EQ(cut->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 100000);
    EXPECT_LE(cut->readAll().size(), 4000);

    const auto whole = get("/feed.xml");
    EXPECT_EQ(whole->error(), QNetworkReply::NoError);
    EXPECT_EQ(whole->readAll().toStdString(), feed);

    // With -1 as the last argument the route is not used up by a request, so two GETs in a row get
    // 503.
    service_.httpRoute("/feed.xml", 503, "", -1, -1);
    EXPECT_EQ(status(*get("/feed.xml")), 503);
    EXPECT_EQ(status(*get("/feed.xml")), 503);
    // Clearing removes the route but keeps the stored file, which the next GET receives whole.
    service_.clearHooks();
    EXPECT_EQ(get("/feed.xml")->readAll().toStdString(), feed);
}

}  // namespace
}  // namespace nimbora
