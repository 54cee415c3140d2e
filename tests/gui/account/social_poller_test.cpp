// The social-login poller against a loopback HTTPS web site of a test authority: the answer in its
// forms, replies that mean "not yet", refusals, redirects it may and may not follow, an untrusted
// certificate, the give-up time, and trust that stays on its own requests.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QtTest>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/account/AuthSocial.h"
#include "gui/account/PasswordHasher.h"
#include "gui/shell/ShellParts.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/HttpTestHandler.h"
#include "tests/support/service/LogCapture.h"
#include "tests/support/service/TestCertificates.h"
#include "tests/support/service/TlsTestServer.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::TestHttpRequest;
using test::TestHttpResponse;

// The web site: a TLS server on 127.0.0.1 with a certificate of `authority` that answers the i-th
// request with the i-th scripted response (the last one from then on) and records every request.
class SocialWebSite {
  public:
    // The handler captures this before the object is complete. Members are built in the order of
    // their declaration, so the mutex and both lists exist by the time server_ can call the
    // handler.
    explicit SocialWebSite(const test::TestCertificateAuthority& authority)
        : server_(authority.issueServerCertificate(),
                  test::httpHandler([this](const TestHttpRequest& request) {
                      std::lock_guard lock(mutex_);
                      requests_.push_back(request);
                      // A request that comes before script() gets a 404. The early return also
                      // keeps size() - 1 below from wrapping around on an empty list.
                      if (responses_.empty()) return TestHttpResponse{404, "no route\n"};
                      // With two responses served_ runs 0, 1, 2, 3 and the index runs 0, 1, 1, 1.
                      // The reply is copied out while the lock is still held, so a script() call
                      // from the test's thread cannot pull it away.
                      return responses_[std::min(served_++, responses_.size() - 1)];
                  })) {}

    // Starts again at the first response but keeps the recorded requests. A test that scripts more
    // than once notes requests().size() beforehand and looks only at what follows.
    void script(std::vector<TestHttpResponse> responses) {
        std::lock_guard lock(mutex_);
        responses_ = std::move(responses);
        served_ = 0;
    }
    // Returns a copy, so a test can walk the list while the server's threads go on appending to
    // the original.
    std::vector<TestHttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // "127.0.0.1:<port>".
    std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    std::string url(const std::string& path) const { return server_.url(path); }
    QUrl qurl(const std::string& path) const { return QUrl(QString::fromStdString(url(path))); }

  private:
    mutable std::mutex mutex_;
    std::vector<TestHttpResponse> responses_;  // guarded by mutex_
    std::size_t served_ = 0;                   // guarded by mutex_
    std::vector<TestHttpRequest> requests_;    // guarded by mutex_
    test::TlsTestServer server_;               // last: its threads end before the rest goes
};

// A loopback round trip and a fake hash take well under a second, also under the sanitizers.
constexpr int kSocialWaitMs = 20000;
constexpr char kSocialClient[] = "{8c3a6f3e-0d5b-4a57-9f43-2a7c1d6e9b10}";
// The braces of kSocialClient must reach the server percent-encoded, { as %7B and } as %7D. The
// recorded target is compared as text, so a change in the encoding shows up here.
constexpr char kSocialPollTarget[] =
    "/client/auth-complete?client=%7B8c3a6f3e-0d5b-4a57-9f43-2a7c1d6e9b10%7D";
// Distinctive enough to search for in log lines, where it must not appear.
constexpr char kSocialIdentifier[] = "fb-secret-4711";
constexpr char kSocialEmail[] = "ann@example.org";
const std::string kSocialAnswer =
    std::string(R"({"third_party_id": ")") + kSocialIdentifier + R"(", "email": ")" + kSocialEmail + R"("})";

TestHttpResponse socialReply(int status, std::string body = {}, std::string location = {}) {
    TestHttpResponse response{status, std::move(body), "application/json"};
    // An empty location sends no Location header at all, which is what the case of a 301 without
    // target relies on.
    if (!location.empty()) response.headers = {{"Location", std::move(location)}};
    return response;
}

// `body` padded with blanks to `size` bytes: still the same JSON.
std::string socialPadded(std::string body, std::size_t size) {
    // Only lengthens a body shorter than size; a longer one would be cut and would no longer be
    // the same JSON.
    body.resize(size, ' ');
    return body;
}

// The three endings of the table test. Login and Error each show as one signal, while RedirectBox
// shows as a message box with neither signal.
enum class SocialOutcome { Login, Error, RedirectBox };

// The order of the members matters: the certificate file and the server's port must exist before
// the environment names them, and the environment is set before the poller is built. Destruction
// runs the other way, so the poller is gone before the variables are restored and the server
// stops.
class SocialPollerTest : public ::testing::Test {
  protected:
    SocialPollerTest() {
        poller_.setPollInterval(20ms);
        // Longer than kSocialWaitMs, so an attempt that hangs fails the wait in pollToTheEnd
        // instead of passing for an ordinary error. The test of the bound sets its own shorter
        // time.
        poller_.setGiveUpAfter(60s);
    }

    // Polls until the attempt ends; then a few more poll intervals pass, in which nothing may be sent.
    void pollToTheEnd(const QString& service = "facebook") {
        const qsizetype before = logins_.size() + errors_.size();
        poller_.startPolling(service, kSocialClient);
        // Waiting this way runs the event loop, which the poller's timers and network replies need
        // in order to make progress.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !poller_.isPolling(); }, kSocialWaitMs));
        const std::size_t sent = server_.requests().size();
        // Ten intervals of 20 ms, enough for a timer left running to send another poll and be
        // noticed.
        QTest::qWait(200);
        EXPECT_EQ(server_.requests().size(), sent) << "polled after the end";
        // At most one, not exactly one: an attempt that ends in the redirect box emits neither
        // signal.
        EXPECT_LE(logins_.size() + errors_.size(), before + 1) << "more than one ending";
    }

    std::vector<std::string> targetsSince(std::size_t first) const {
        std::vector<std::string> targets;
        const auto requests = server_.requests();
        for (std::size_t i = first; i < requests.size(); ++i) targets.push_back(requests[i].target);
        return targets;
    }

    test::TempDir folders_{"social-poller"};
    test::TestCertificateAuthority authority_;
    const std::filesystem::path bundle_ = authority_.writeCertificate(folders_ / "ca.pem");
    SocialWebSite server_{authority_};
    test::ScopedEnvironment environment_{
        {{"NIMBORA_CA_BUNDLE", bundle_.string()}, {"NIMBORA_WEB_HOST", server_.host()}}};
    test::FakeCore core_;
    test::ScriptedPrompts prompts_;
    ShellContext context_{core_, prompts_, CommandContext{&core_, QString()}, [](const QUrl&) {}};
    PasswordHasher hasher_{core_};
    AuthSocial poller_{context_, hasher_};
    QSignalSpy logins_{&poller_, &AuthSocial::attemptToSocialLogin};
    QSignalSpy errors_{&poller_, &AuthSocial::errorFound};
};

// All cases share one poller, so each also checks that the ending before it left the poller able
// to start again. Signals, boxes, requests and core calls pile up over the loop and are compared
// as differences.
TEST_F(SocialPollerTest, RepliesEndInALoginAnErrorOrTheRedirectBox) {
    struct PollCase {
        const char* name;
        std::vector<TestHttpResponse> responses;
        SocialOutcome outcome;
        std::vector<std::string> targets;  // after the first poll's
        QString hash = "hash-of-id";       // the core's answer, for a login
    };
    const std::string answer = kSocialAnswer;
    // The redirect case appends "2" to this, giving the absolute address of /moved2 on the same
    // server.
    const std::string sameHost = server_.url("/moved");
    const std::string port = server_.host().substr(server_.host().find(':') + 1);
    // The last response repeats, so the single 301 to /again answers every request. The server
    // sees the poll and five followed redirects, and the sixth 301 brings the box.
    const std::vector<PollCase> cases = {
        {"the answer at once", {socialReply(200, answer)}, SocialOutcome::Login, {}},
        {"an empty body first",
         {socialReply(200), socialReply(200, answer)},
         SocialOutcome::Login,
         {kSocialPollTarget}},
        {"an escaped at sign",
         {socialReply(200, std::string(R"({"third_party_id": ")") + kSocialIdentifier +
                               R"(", "email": "ann\u0040example.org"})")},
         SocialOutcome::Login,
         {}},
        {"keys in the other order, no blanks",
         {socialReply(200, std::string(R"({"email":")") + kSocialEmail + R"(","third_party_id":")" +
                               kSocialIdentifier + R"("})")},
         SocialOutcome::Login,
         {}},
        {"64 KiB exactly", {socialReply(200, socialPadded(answer, 64 * 1024))}, SocialOutcome::Login, {}},
        {"a 301 on the same host, relative then absolute",
         {socialReply(301, "", "/moved"), socialReply(301, "", sameHost + "2"), socialReply(200, answer)},
         SocialOutcome::Login,
         {"/moved", "/moved2"}},
        {"the core gives no hash", {socialReply(200, answer)}, SocialOutcome::Error, {}, ""},
        {"403", {socialReply(403, "denied")}, SocialOutcome::Error, {}},
        {"500", {socialReply(500, "broken")}, SocialOutcome::Error, {}},
        {"a 301 without target", {socialReply(301)}, SocialOutcome::RedirectBox, {}},
        {"a 301 to http",
         {socialReply(301, "", "http://127.0.0.1:" + port + "/moved")},
         SocialOutcome::RedirectBox,
         {}},
        // localhost reaches the same server with a certificate naming it: only the rule stops it.
        {"a 301 to another host",
         {socialReply(301, "", "https://localhost:" + port + "/moved")},
         SocialOutcome::RedirectBox,
         {}},
        {"a 301 to another port",
         {socialReply(301, "", "https://127.0.0.1:1/moved")},
         SocialOutcome::RedirectBox,
         {}},
        {"301s past the fifth",
         {socialReply(301, "", "/again")},
         SocialOutcome::RedirectBox,
         {"/again", "/again", "/again", "/again", "/again"}},
    };
    for (const PollCase& c : cases) {
        SCOPED_TRACE(c.name);
        server_.script(c.responses);
        const std::size_t first = server_.requests().size();
        const qsizetype boxes = prompts_.messages().size();
        const qsizetype logins = logins_.size();
        const qsizetype errors = errors_.size();
        const int hashes = core_.callCount("hashPassword");
        // Answers are queued only for the cases that use them, here and for the hash below, so
        // none is left over for a later case.
        if (c.outcome == SocialOutcome::RedirectBox) prompts_.answer(QMessageBox::Ok);
        if (c.responses.back().status == 200) core_.queueAnswer("hashPassword", c.hash);
        const test::LogCapture log;

        pollToTheEnd();

        std::vector<std::string> targets = targetsSince(first);
        // Stops here if nothing was sent, because front() and begin() + 1 need at least one
        // target.
        ASSERT_FALSE(targets.empty());
        EXPECT_EQ(targets.front(), kSocialPollTarget);
        EXPECT_EQ(std::vector<std::string>(targets.begin() + 1, targets.end()), c.targets);
        EXPECT_EQ(logins_.size() - logins, c.outcome == SocialOutcome::Login ? 1 : 0);
        EXPECT_EQ(errors_.size() - errors, c.outcome == SocialOutcome::Error ? 1 : 0);
        EXPECT_EQ(prompts_.messages().size() - boxes, c.outcome == SocialOutcome::RedirectBox ? 1 : 0);
        if (c.outcome == SocialOutcome::Login) {
            EXPECT_EQ(logins_.back(), (QList<QVariant>{kSocialEmail, c.hash, "facebook"}));
        }
        // The count above is only expected, not asserted, so the size is checked again before
        // back() is read.
        if (c.outcome == SocialOutcome::RedirectBox && prompts_.messages().size() > boxes) {
            const MessageRequest& box = prompts_.messages().back();
            EXPECT_EQ(box.icon, QMessageBox::NoIcon);
            EXPECT_EQ(box.text, "Failed to login through facebook!");
            EXPECT_TRUE(box.informativeText.startsWith(
                "We encountered a problem redirecting the login URL. Please contact customer support at "));
        }
        const int hashCalls = core_.callCount("hashPassword") - hashes;
        // A 200 as the last reply leads to one hash call even where the core returns an empty
        // hash; the refusals and stopped redirects never reach the core.
        EXPECT_EQ(hashCalls, c.responses.back().status == 200 ? 1 : 0);
        if (hashCalls == 1) {
            EXPECT_EQ(core_.callTexts("hashPassword").back(),
                      QString("hashPassword(%1, %2)").arg(kSocialIdentifier, kSocialEmail));
        }
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find(kSocialIdentifier), std::string::npos) << line;
            EXPECT_EQ(line.find("hash-of-id"), std::string::npos) << line;
        }
    }
}

// Each case serves a faulty body and then the good answer. The login must come from the second
// poll, with no error in between.
TEST_F(SocialPollerTest, RepliesWithoutAValidAnswerMeanNotYet) {
    const std::string answer = kSocialAnswer;
    // The size limit is pinned from both sides: 65536 bytes log in through the other table, 65537
    // bytes count as not yet here.
    const std::vector<std::pair<const char*, std::string>> notYet = {
        {"no e-mail key", std::string(R"({"third_party_id": ")") + kSocialIdentifier + R"("})"},
        {"no identifier key", R"({"email": "ann@example.org"})"},
        {"an empty identifier", R"({"third_party_id": "", "email": "ann@example.org"})"},
        {"an empty e-mail", R"({"third_party_id": "x", "email": ""})"},
        {"an e-mail that is no address", R"({"third_party_id": "x", "email": "ann at example.org"})"},
        {"a number as identifier", R"({"third_party_id": 4711, "email": "ann@example.org"})"},
        {"a third key", R"({"third_party_id": "x", "email": "ann@example.org", "admin": true})"},
        {"an array", R"([{"third_party_id": "x", "email": "ann@example.org"}])"},
        {"the keys without JSON around them", R"("third_party_id": "x", "email": "ann@example.org")"},
        {"one byte past 64 KiB", socialPadded(answer, 64 * 1024 + 1)},
        {"megabytes", socialPadded(answer, 8 * 1024 * 1024)},
    };
    for (const auto& [name, body] : notYet) {
        SCOPED_TRACE(name);
        server_.script({socialReply(200, body), socialReply(200, answer)});
        const std::size_t first = server_.requests().size();
        core_.queueAnswer("hashPassword", QString("hash-of-id"));
        pollToTheEnd();
        // Two polls are the proof that the first body was passed over. Several faulty bodies carry
        // the same e-mail, so the login's address alone would not show it.
        EXPECT_EQ(targetsSince(first), (std::vector<std::string>{kSocialPollTarget, kSocialPollTarget}));
        ASSERT_FALSE(logins_.empty());
        EXPECT_EQ(logins_.back().value(0).toString(), kSocialEmail);
    }
    EXPECT_EQ(logins_.size(), qsizetype(notYet.size()));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(SocialPollerTest, AnUntrustedCertificateShowsTheWarningAndEndsOnce) {
    test::TestCertificateAuthority otherAuthority("Other Test CA");
    SocialWebSite otherServer(otherAuthority);
    // A good answer is ready, so accepting the certificate would show as a login.
    otherServer.script({socialReply(200, kSocialAnswer)});
    // Set after the fixture has built the poller, so the test relies on the host being read when
    // polling starts or later. The bundle still names only the fixture's authority.
    const test::ScopedEnvironment otherSite({{"NIMBORA_WEB_HOST", otherServer.host()}});
    prompts_.answer(QMessageBox::Ok);

    pollToTheEnd();

    // The handshake fails before any HTTP is sent, so the handler records nothing, not even the
    // client id in the target.
    EXPECT_TRUE(otherServer.requests().empty());
    // Unlike a stopped redirect, this ending gives both a box and the error signal.
    EXPECT_EQ(errors_.size(), 1);
    EXPECT_TRUE(logins_.empty());
    ASSERT_EQ(prompts_.messages().size(), 1);
    const MessageRequest& box = prompts_.messages().front();
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.text, "Attempting an Insecure Connection to Nimbora!");
    EXPECT_EQ(box.informativeText,
              "We have a problem validating your connection to Nimbora. Please contact your network "
              "administrator!");
}

TEST_F(SocialPollerTest, WithoutAnAnswerItGivesUpAtTheBound) {
    server_.script({socialReply(200)});
    poller_.setGiveUpAfter(400ms);
    QElapsedTimer clock;
    clock.start();

    pollToTheEnd();

    EXPECT_GE(clock.elapsed(), 400);
    EXPECT_EQ(errors_.size(), 1);
    EXPECT_TRUE(logins_.empty());
    // More than one poll shows that empty replies kept the attempt going until the bound ended it.
    EXPECT_GE(server_.requests().size(), 2u);
    EXPECT_EQ(core_.callCount("hashPassword"), 0);
}

TEST_F(SocialPollerTest, ASecondStartContinuesWithTheNewService) {
    server_.script({socialReply(200)});
    poller_.startPolling("facebook", kSocialClient);
    // Two requests show that the first attempt is in the middle of polling when the second start
    // comes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.requests().size() >= 2; }, kSocialWaitMs));
    server_.script({socialReply(200, kSocialAnswer)});
    core_.queueAnswer("hashPassword", QString("hash-of-id"));

    // Called without a stop in between. The single login below must carry the new service's name,
    // and nothing may arrive for the old one.
    pollToTheEnd("twitter");

    ASSERT_EQ(logins_.size(), 1);
    EXPECT_EQ(logins_.front(), (QList<QVariant>{kSocialEmail, "hash-of-id", "twitter"}));
    EXPECT_TRUE(errors_.empty());
}

TEST_F(SocialPollerTest, TheBundleTrustStaysOnThePollersRequests) {
    server_.script({socialReply(200, kSocialAnswer)});
    core_.queueAnswer("hashPassword", QString("hash-of-id"));
    pollToTheEnd();
    ASSERT_EQ(logins_.size(), 1);  // the poller reached the server of the bundle's authority

    const QSslCertificate testAuthority =
        QSslCertificate::fromPath(QString::fromStdString(bundle_.string())).value(0);
    // The default configuration is shared by the whole process, so an authority added there would
    // be trusted by every other request too.
    EXPECT_FALSE(QSslConfiguration::defaultConfiguration().caCertificates().contains(testAuthority));
    QNetworkAccessManager plain;
    // Declared after the manager, so the reply is deleted first; the manager would otherwise
    // delete it as its child and the pointer would do so again.
    std::unique_ptr<QNetworkReply> reply(plain.get(QNetworkRequest(server_.qurl("/client/auth-complete"))));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    ASSERT_TRUE(done.wait(kSocialWaitMs));
    // The same server that the poller just reached is refused by a plain manager, which shows that
    // the trust did not spread.
    EXPECT_EQ(reply->error(), QNetworkReply::SslHandshakeFailedError);
}

}  // namespace
}  // namespace nimbora
