/*
 * Drives the portal login hand-over and the invitation page against a local HTTPS server that
 * records each request. The fixture points the environment at that server and at its certificate
 * authority, and collects the pages that would be opened in opened_ instead of showing them. A
 * test stores a login or sets one on the fake core, gives the server a route, opens the portal and
 * compares the opened page with the requests received. Recorded requests and opened pages pile up
 * over the cases of a table, so each loop clears opened_, and the loops that count requests note
 * the count first.
 */
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QSettings>
#include <QSignalSpy>
#include <QUrlQuery>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/NimboraConstants.h"
#include "gui/shell/PortalLogin.h"
#include "gui/shell/StoredLogin.h"
#include "gui/shell/WebRequests.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/RecordingWebServer.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/LogCapture.h"

namespace nimbora {
namespace {

using test::RecordingWebServer;
using test::TestHttpRequest;
using test::TestHttpResponse;

// A portal hand-over of a few local TLS round trips takes well under a second, also under the
// sanitizers.
constexpr int kHandOverWaitMs = 20000;

// The plus sign matters: a form decoder reads a bare "+" as a space, so this address shows whether
// the form is encoded properly.
const QString kEmail = QStringLiteral("ann+portal@example.test");
const QString kPasswordHash = QStringLiteral("$2a$12$xQ3vN8kLp2Rt5Wz7Yb1HjeQm4cKpTzWd9LhFs2NaVbXy");

QSettings userSettings() {
    return QSettings(NimboraConstants::kSettingsOrganization, NimboraConstants::kSettingsApplication);
}

// A form body's value of `name`, decoded.
QString formValue(const std::string& body, const QString& name) {
    // QUrlQuery leaves a bare "+" as it is, so this decoding alone can't tell a correct "%2B" from
    // a raw "+". The login test therefore also searches the raw body.
    return QUrlQuery(QString::fromStdString(body)).queryItemValue(name, QUrl::FullyDecoded);
}

// Each test with its own configuration folder and no keyring (the stored login goes to the file),
// trusting the test authority of a local portal.
class PortalLoginTest : public ::testing::Test {
  protected:
    // The body runs after all members are built, so environment_ is already in force. Removing the
    // key here and in the destructor keeps an e-mail stored by one test out of the next.
    PortalLoginTest() { userSettings().remove(NimboraConstants::kCurrentDeviceID1); }
    ~PortalLoginTest() override { userSettings().remove(NimboraConstants::kCurrentDeviceID1); }

    // Stores a login as the account window does after a successful one.
    void storeLogin(QChar kind, const QString& email) {
        // A failed ASSERT leaves only this helper, not the calling test: the e-mail is then not
        // stored and the test goes on.
        ASSERT_TRUE(StoredLogin().write({kind, kPasswordHash}));
        userSettings().setValue(NimboraConstants::kCurrentDeviceID1, email);
    }

    // Opens the portal and waits for the page it opens in the end.
    QUrl openPortal() {
        // The spy must exist before the action, because the hand-over may end within the call.
        // QSignalSpy::wait only returns true for a signal that comes after it starts, so waiting
        // for one already seen would run into the full timeout.
        QSignalSpy ended(&portal_, &PortalLogin::finished);
        portal_.onWebPortalAction();
        if (ended.isEmpty()) {
            EXPECT_TRUE(ended.wait(kHandOverWaitMs));
        }
        EXPECT_EQ(ended.size(), 1);
        EXPECT_EQ(opened_.size(), 1u);
        // The size check above doesn't stop the test, so an empty list has to be handled here
        // before back().
        return opened_.empty() ? QUrl() : opened_.back();
    }

    QUrl portalPage(const QString& path) const { return QUrl("https://" + server_.host() + path); }

    // The order of the members counts: the folder, authority and server supply values for
    // environment_, which is set before the core, the web requests and the portal are built.
    // Destruction runs in reverse, so portal_ goes before opened_, which its callback fills.
    test::TempDir folders_{"portal-login"};
    test::TestCertificateAuthority authority_;
    RecordingWebServer server_{authority_};
    test::ScopedEnvironment environment_{
        {{"XDG_CONFIG_HOME", (folders_ / "config").string()},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folders_ / "no-bus").string()},
         {"NIMBORA_CA_BUNDLE", authority_.writeCertificate(folders_ / "ca.pem").string()},
         {"NIMBORA_PORTAL_HOST", server_.host().toStdString()},
         {"NIMBORA_WEB_HOST", "web.example.test"}}};
    test::FakeCore core_;
    WebRequests web_;
    std::vector<QUrl> opened_;
    PortalLogin portal_{core_, web_, [this](const QUrl& url) { opened_.push_back(url); }};
};

TEST_F(PortalLoginTest, KnownLoginIsPostedAndItsSessionKeyOpened) {
    struct LoginCase {
        const char* name;
        std::optional<QChar> storedKind;  // with CurrentDeviceID1 = kEmail
        LoginCredentials runLogin;        // CoreApi::getLoginInfo
        const char* requestPath;
        QString email;
        QString passwordHash;
    };
    // Differs from the stored login in address, hash and provider, so using it by mistake would
    // show in the path or the form.
    const LoginCredentials otherRunLogin{"other@example.test", "run-hash", "facebook"};
    const std::vector<LoginCase> cases = {
        {"stored e-mail login", QChar('0'), {}, "/login/session/get/", kEmail, kPasswordHash},
        {"stored facebook login", QChar('1'), {}, "/login/facebook/session/get/", kEmail, kPasswordHash},
        {"stored twitter login", QChar('2'), {}, "/login/twitter/session/get/", kEmail, kPasswordHash},
        {"stored login before this run's", QChar('0'), otherRunLogin, "/login/session/get/", kEmail,
         kPasswordHash},
        {"this run's twitter login",
         std::nullopt,
         {kEmail, "run-hash", "twitter"},
         "/login/twitter/session/get/",
         kEmail,
         "run-hash"},
        {"this run's e-mail login",
         std::nullopt,
         {kEmail, "run-hash", ""},
         "/login/session/get/",
         kEmail,
         "run-hash"},
    };
    // Consists of characters that a URL path carries unencoded, so the opened page must hold it
    // unchanged. The route adds a line break, which must be trimmed.
    const std::string key = "Ses5ion-key_0.~";
    server_.setRoute([&](const TestHttpRequest&) { return TestHttpResponse{200, key + "\n"}; });
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A stored login wins over this run's, so one left from the case before would hide the
        // login set on the core.
        StoredLogin().clear();
        if (c.storedKind) storeLogin(*c.storedKind, kEmail);
        core_.setLoginInfo(c.runLogin);
        const size_t before = server_.requests().size();
        opened_.clear();
        const test::LogCapture log;

        EXPECT_EQ(openPortal(), portalPage("/login/session/use/" + QString::fromStdString(key)));

        const std::vector<TestHttpRequest> requests = server_.requests();
        // Stops the test here if no request came, since back() needs a non-empty list.
        ASSERT_EQ(requests.size(), before + 1);
        const TestHttpRequest& request = requests.back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, c.requestPath);
        EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(formValue(request.body, "email"), c.email);
        EXPECT_EQ(formValue(request.body, "password"), c.passwordHash);
        EXPECT_EQ(request.body.find('+'), std::string::npos) << "a \"+\" goes as %2B: " << request.body;
        // Neither the password hash nor the session key may appear in a log line.
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find(c.passwordHash.toStdString()), std::string::npos) << line;
            EXPECT_EQ(line.find(key), std::string::npos) << line;
        }
    }
}

TEST_F(PortalLoginTest, WithoutAnyLoginThePlainLoginPageOpensWithoutARequest) {
    EXPECT_EQ(openPortal(), portalPage("/login"));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PortalLoginTest, RepliesEndAsTheyMay) {
    const QUrl plainLogin = portalPage("/login");
    const std::string sessionGet = "/login/session/get/";
    const auto answer = [](int status, std::string body) {
        // Captures by value, since the returned route runs long after status and body have gone
        // out of scope.
        return [=](const TestHttpRequest&) { return TestHttpResponse{status, body}; };
    };
    const auto redirect = [](std::string location) {
        TestHttpResponse response{301, "moved\n"};
        if (!location.empty()) response.headers = {{"Location", location}};
        return response;
    };
    // Redirects on the portal host, absolute and relative, `hops` of them before the key.
    const auto chain = [&](int hops) {
        return [=, this](const TestHttpRequest& request) {
            // "/hop/" has five characters, so "/hop/3" gives 3; the first request, to the session
            // path, counts as hop 0.
            const int hop = request.target == sessionGet ? 0 : std::stoi(request.target.substr(5));
            // With hops = 5, requests 0 to 5 are sent and the sixth brings the key. With hops = 6,
            // the sixth is answered by one more redirect, which must not be followed, so the count
            // is 6 again but the login page opens.
            if (hop == hops) return TestHttpResponse{200, "chain-key"};
            const std::string next = "/hop/" + std::to_string(hop + 1);
            return redirect(hop % 2 == 0 ? server_.url(next) : next);
        };
    };
    struct ReplyCase {
        const char* name;
        RecordingWebServer::Route route;
        QUrl opened;
        size_t requests;
    };
    const std::string longKey(512, 'k');
    // The refused bodies would change the page's path or aren't plain key characters; ".." has
    // only permitted characters and is still refused. The 404 and 500 replies carry a well-formed
    // key, so the status alone must rule it out.
    const std::vector<ReplyCase> cases = {
        {"a key in white space", answer(200, " \t abc-DEF_1.2~\r\n"),
         portalPage("/login/session/use/abc-DEF_1.2~"), 1},
        {"a key of 512 characters", answer(200, longKey),
         portalPage("/login/session/use/" + QString::fromStdString(longKey)), 1},
        {"a key of 513 characters", answer(200, longKey + "k"), plainLogin, 1},
        {"an empty body", answer(200, " \n"), plainLogin, 1},
        {"a slash", answer(200, "abc/../../account"), plainLogin, 1},
        {"a space inside", answer(200, "abc def"), plainLogin, 1},
        {"markup", answer(200, "<html>abc</html>"), plainLogin, 1},
        {"a step up", answer(200, ".."), plainLogin, 1},
        {"letters beyond ASCII", answer(200, "schl\xc3\xbcssel"), plainLogin, 1},
        {"not found", answer(404, "abc"), plainLogin, 1},
        {"a server error", answer(500, "abc"), plainLogin, 1},
        {"301 without a target", [&](const TestHttpRequest&) { return redirect(""); }, plainLogin, 1},
        {"five redirects on the portal host", chain(5), portalPage("/login/session/use/chain-key"), 6},
        {"a sixth redirect", chain(6), plainLogin, 6},
        {"a redirect loop", [&](const TestHttpRequest&) { return redirect(server_.url(sessionGet)); },
         plainLogin, 6},
        {"301 to HTTP on the portal host",
         [&](const TestHttpRequest&) {
             return redirect("http://" + server_.host().toStdString() + "/plain");
         },
         plainLogin, 1},
        {"301 to another host",
         [&](const TestHttpRequest&) {
             // The same server and port under another name: the host is compared as written, not
             // by where it leads.
             return redirect(
                 QStringLiteral("https://localhost:%1/other").arg(server_.qurl("/").port()).toStdString());
         },
         plainLogin, 1},
        {"301 to another port on the portal host",
         [&](const TestHttpRequest&) { return redirect("https://127.0.0.1:1/other"); }, plainLogin, 1},
    };
    storeLogin('0', kEmail);
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        server_.setRoute(c.route);
        const size_t before = server_.requests().size();
        opened_.clear();
        // Every request sent, wherever it went.
        QSignalSpy replies(&web_.manager(), &QNetworkAccessManager::finished);

        EXPECT_EQ(openPortal(), c.opened);

        // Equal counts at the manager and the server mean that no request went elsewhere. A
        // manager following redirects itself would signal once for a whole chain, so 6 also shows
        // that each step is a request of its own.
        EXPECT_EQ(size_t(replies.size()), c.requests);
        const std::vector<TestHttpRequest> requests = server_.requests();
        EXPECT_EQ(requests.size() - before, c.requests);
        for (size_t i = before; i < requests.size(); ++i) {
            // Many HTTP clients turn a POST into a GET after a 301, which would lose the form.
            EXPECT_EQ(requests[i].method, "POST");
            EXPECT_EQ(requests[i].body, requests[before].body) << "the same form at every step";
        }
    }
}

TEST_F(PortalLoginTest, PortalOfAnotherAuthorityGetsNoLogin) {
    test::TestCertificateAuthority otherAuthority("Other Test CA");
    RecordingWebServer otherPortal(otherAuthority);
    otherPortal.setRoute([](const TestHttpRequest&) { return TestHttpResponse{200, "stolen-key"}; });
    // Replaces the fixture's host after portal_ was built, so the host has to be read when the
    // portal is opened.
    const test::ScopedEnvironment portalHost({{"NIMBORA_PORTAL_HOST", otherPortal.host().toStdString()}});
    storeLogin('0', kEmail);

    EXPECT_EQ(openPortal(), QUrl("https://" + otherPortal.host() + "/login"));
    // The bundle holds only the fixture's authority, so the TLS handshake fails before any HTTP
    // request, and with it the login, is sent.
    EXPECT_TRUE(otherPortal.requests().empty());
}

// The address and the account id must each stay one path segment: "x y/.." becomes "x%20y%2F..",
// so its slash can't start a new segment and its dots can't step up. "+" and "@" are valid in a
// path and stay as they are.
TEST_F(PortalLoginTest, InvitationPageNamesTheUserInEncodedSegments) {
    struct InviteCase {
        const char* name;
        QString email;
        QString accountId;
        const char* page;
    };
    const std::vector<InviteCase> cases = {
        {"plain", kEmail, "acc-1", "https://web.example.test/client/invite/ann+portal@example.test/acc-1/"},
        {"path and query characters", "a/b?c#d%e", "x y/..",
         "https://web.example.test/client/invite/a%2Fb%3Fc%23d%25e/x%20y%2F../"},
    };
    for (const InviteCase& c : cases) {
        SCOPED_TRACE(c.name);
        userSettings().setValue(NimboraConstants::kCurrentDeviceID1, c.email);
        core_.setAnswer("getAccountId", c.accountId);
        opened_.clear();

        portal_.onInviteAction();

        // Checked without waiting, so the page must be opened within the call.
        ASSERT_EQ(opened_.size(), 1u);
        // The default form of toString() decodes some escapes, such as "%20", and would hide how
        // the segments were encoded.
        EXPECT_EQ(opened_[0].toString(QUrl::FullyEncoded), QString::fromLatin1(c.page));
    }
}

}  // namespace
}  // namespace nimbora
