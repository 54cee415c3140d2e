// The account window over the program's own core against the local service, each program run a
// process of its own (tests/gui/account/child/account_service_child.cpp) with home, settings and
// data folders of its case: logins typed on the login page, the automatic login of a later run,
// sign-up, social login with the test as the user's browser, the conversion of an older stored
// password, and the stored login in the desktop's keyring. After every case no settings file and
// no log line holds a password, a hash, a social identifier or a key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/NimboraConstants.h"
#include "gui/shell/StoredLogin.h"
#include "gui/shell/StringCipher.h"
#include "tests/support/core/ChildProcess.h"
#include "tests/support/core/LoopbackListener.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/service/ChallengeLogin.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A login is a service request and two cost-12 hashes, well under a few seconds; the bound is
// generous for sanitizer builds on a busy machine.
constexpr auto kAccountReportWait = 120s;
// The social-login poller's bound in the case where no answer comes (the other cases keep the
// program's, which a slow first poll under a sanitizer never reaches).
constexpr int kAccountSocialBoundMs = 3000;

// One case's folders: home, settings, caches and data of the program, and its log.
class AccountCaseFolders {
  public:
    AccountCaseFolders() : root_("account-service") {
        for (const char* folder : {"home", "config", "cache", "appdata", "runtime"})
            fs::create_directories(root_ / folder);
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
    }

    fs::path settingsFile() const { return root_ / "config" / "nimbora" / "nimboraui.conf"; }
    fs::path storedLoginFile() const { return root_ / "config" / "nimbora" / "stored-login"; }
    fs::path logFile() const { return root_ / "program.log"; }
    const fs::path& root() const { return root_.path(); }

    std::vector<std::string> environment() const {
        return {"HOME=" + (root_ / "home").string(),
                "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
                "NIMBORAHOMEDIR=" + (root_ / "home").string(),
                "NIMBORACACHEDIR=" + (root_ / "cache").string(),
                "APPDATA=" + (root_ / "appdata").string(),
                "QT_QPA_PLATFORM=offscreen",
                "NIMBORA_ACCOUNT_CHILD_LOG=" + logFile().string()};
    }

    // The program's settings, as a later run reads them.
    std::unique_ptr<QSettings> settings() const {
        return std::make_unique<QSettings>(QString::fromStdString(settingsFile().string()),
                                           QSettings::IniFormat);
    }

  private:
    test::TempDir root_;
};

// One run of the program's account window; its reports are read in order, each at most once.
class AccountChild {
  public:
    AccountChild(const AccountCaseFolders& folders, const std::map<std::string, std::string>& variables) {
        std::vector<std::string> environment = folders.environment();
        for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
        process_ =
            std::make_unique<test::ChildProcess>(std::vector<std::string>{NIMBORA_ACCOUNT_SERVICE_CHILD},
                                                 test::ChildProcess::Stop::kEndOfInput, environment);
    }

    // The first report not taken yet that begins with one of `prefixes`; empty (and the test
    // fails) when none comes in time.
    std::string waitFor(const std::vector<std::string>& prefixes) {
        for (;;) {
            for (std::size_t i = 0; i < reports_.size(); ++i) {
                if (taken_[i]) continue;
                for (const std::string& prefix : prefixes) {
                    if (reports_[i].rfind(prefix, 0) == 0) {
                        taken_[i] = true;
                        return reports_[i];
                    }
                }
            }
            const std::optional<std::string> line = process_->readLine(kAccountReportWait);
            if (!line) {
                ADD_FAILURE() << "no report beginning with \"" << prefixes.front()
                              << "\"; reports: " << all();
                return {};
            }
            reports_.push_back(*line);
            taken_.push_back(false);
        }
    }
    std::string waitFor(const std::string& prefix) { return waitFor(std::vector<std::string>{prefix}); }

    // Sends a command that answers at once, and gives the answer.
    std::string ask(const std::string& command, const std::string& answer) {
        EXPECT_TRUE(process_->writeInput(command + "\n")) << command;
        return waitFor({answer, "missing"});
    }
    void act(const std::string& command) { EXPECT_EQ(ask(command, "done"), "done") << command; }
    std::string state() { return ask("state", "state "); }
    std::string label(int page, const std::string& name) {
        return ask("label " + std::to_string(page) + " " + name, "label ");
    }
    // Asks for the label until it reads `expected` (a result that comes without a signal); the
    // last answer.
    std::string labelOnceItReads(int page, const std::string& name, const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + kAccountReportWait;
        std::string answer = label(page, name);
        while (answer != expected && !answer.empty() && std::chrono::steady_clock::now() < deadline) {
            ::usleep(100 * 1000);
            answer = label(page, name);
        }
        return answer;
    }

    // Every report so far that begins with `prefix`.
    std::vector<std::string> reportsOf(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& report : reports_) {
            if (report.rfind(prefix, 0) == 0) found.push_back(report);
        }
        return found;
    }

    // Ends the run (the core stops in order); its exit status must be 0.
    void quit() {
        process_->writeInput("quit\n");
        while (const std::optional<std::string> line = process_->readLine(kAccountReportWait)) {
            reports_.push_back(*line);
            taken_.push_back(false);
        }
        const std::optional<int> status = process_->wait(kAccountReportWait);
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "exit status " << *status;
    }

    std::string all() const {
        std::string text;
        for (const std::string& report : reports_) text += "\n  " + report;
        return text;
    }

  private:
    std::unique_ptr<test::ChildProcess> process_;
    std::vector<std::string> reports_;
    std::vector<bool> taken_;
};

void accountTypeLogin(AccountChild& child, const std::string& email, const std::string& password,
                      bool remember) {
    child.act("type 0 emailField " + email);
    child.act("type 0 pwField " + password);
    child.act(std::string("check 0 autoLoginCheckbox ") + (remember ? "1" : "0"));
    child.act("click 0 loginButton");
}

// A loopback port where nothing listens: one taken and closed again.
std::uint16_t accountClosedPort() {
    std::uint16_t port = 0;
    ::close(test::listenOnLoopback(1, port));
    return port;
}

std::string accountFileText(const fs::path& path) {
    return fs::exists(path) ? test::readFile(path) : std::string();
}

// No settings file (anything under the configuration folder but the stored login, which holds the
// hash by design) and no line of the log holds one of `secrets`.
void accountExpectNoSecretsLeft(const AccountCaseFolders& folders, const std::vector<std::string>& secrets) {
    std::vector<fs::path> files{folders.logFile()};
    for (const auto& item : fs::recursive_directory_iterator(folders.root() / "config")) {
        if (item.is_regular_file() && item.path() != folders.storedLoginFile()) files.push_back(item.path());
    }
    for (const fs::path& file : files) {
        const std::string text = accountFileText(file);
        for (const std::string& secret : secrets) {
            if (secret.empty()) continue;
            EXPECT_EQ(text.find(secret), std::string::npos) << file << " holds a secret: " << secret;
        }
    }
}

// An account's e-mail, new in each call within the run.
std::string accountEmail(const std::string& name) {
    static int serial = 0;
    return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "@example.com";
}

class AccountServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { service_ = new test::LocalService(test::singleProcessArguments()); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void TearDown() override {
        service_->clearHooks();
        if (HasFailure()) {
            for (const AccountCaseFolders* folders : cases_) {
                std::cout << "program log of the case:\n" << accountFileText(folders->logFile()) << '\n';
            }
        }
    }

    // The program pointed at the service: its hosts, its CA and its web site.
    std::map<std::string, std::string> serviceEnvironment() const {
        std::map<std::string, std::string> variables = service_->clientEnvironment();
        variables[NimboraConstants::kWebHostVariable] = service_->bootstrapHost();
        variables["DBUS_SESSION_BUS_ADDRESS"] = noBus_;
        return variables;
    }

    AccountCaseFolders& newCase() {
        folders_.push_back(std::make_unique<AccountCaseFolders>());
        cases_.push_back(folders_.back().get());
        return *folders_.back();
    }

    // An account with a password (or, for a social account, an identifier given in `extra`); what
    // the program computes from it and what the service keeps.
    struct Account {
        std::string email;
        std::string password;
        std::string hash;
        std::string verifier;
        std::string dataKey;
        std::vector<std::string> secrets() const { return {password, hash, verifier, dataKey}; }
    };
    static Account seed(const std::string& name, const std::string& password,
                        const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json request = {{"cmd", "seed_account"}, {"email", accountEmail(name)}};
        if (!password.empty()) request["password"] = password;
        request.update(extra);
        const nlohmann::json answer = service_->admin(request);
        return {request["email"].get<std::string>(), password, answer.at("password_hash").get<std::string>(),
                answer.at("verifier1").get<std::string>(), answer.at("data_key").get<std::string>()};
    }

    static test::LocalService* service_;
    // A session bus address where none listens: no keyring answers, the stored login goes to its
    // file (the keyring case sets its own).
    std::string noBus_ = "unix:path=/nonexistent/nimbora-account-test-bus";
    std::vector<std::unique_ptr<AccountCaseFolders>> folders_;
    std::vector<const AccountCaseFolders*> cases_;
};

test::LocalService* AccountServiceTest::service_ = nullptr;

TEST_F(AccountServiceTest, RememberedLoginSignsTheNextRunInUnseen) {
    const Account account = seed("remembered", "correct horse battery");
    AccountCaseFolders& folders = newCase();
    {
        AccountChild first(folders, serviceEnvironment());
        EXPECT_EQ(first.waitFor("started "), "started unseen=0 visible=1");
        accountTypeLogin(first, account.email, account.password, true);
        EXPECT_EQ(first.waitFor("login "), "login 1");
        EXPECT_EQ(first.state(), "state visible=0 page=0");
        first.quit();
    }
    const auto settings = folders.settings();
    EXPECT_EQ(settings->value(NimboraConstants::kCurrentDeviceID1).toString().toStdString(), account.email);
    EXPECT_EQ(settings->value(NimboraConstants::kRememberLogin).toInt(), 1);
    EXPECT_FALSE(settings->contains(NimboraConstants::kCurrentDeviceID6));
    EXPECT_EQ(accountFileText(folders.storedLoginFile()), "0" + account.hash);
    struct stat status {};
    ASSERT_EQ(::stat(folders.storedLoginFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    AccountChild second(folders, serviceEnvironment());
    EXPECT_EQ(second.waitFor("started "), "started unseen=1 visible=0");
    EXPECT_EQ(second.waitFor("login "), "login 1");
    EXPECT_EQ(second.state(), "state visible=0 page=0");
    second.quit();
    EXPECT_TRUE(second.reportsOf("prompt").empty()) << second.all();
    accountExpectNoSecretsLeft(folders, account.secrets());
}

TEST_F(AccountServiceTest, RefusedLoginsShowTheirTextAndStoreNothing) {
    const Account account = seed("refused", "the right password");
    struct RefusedCase {
        const char* name;
        std::string email;
        std::string password;
        bool serviceDown;
        std::string text;
    };
    const std::vector<RefusedCase> cases = {
        {"wrong password", account.email, "not the password", false, "Authentication failure"},
        {"unknown e-mail", accountEmail("unknown"), account.password, false, "Authentication failure"},
        {"service down", account.email, account.password, true, "Network error"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        AccountCaseFolders& folders = newCase();
        std::map<std::string, std::string> variables = serviceEnvironment();
        if (c.serviceDown) {
            for (const char* host : {"NIMBORA_API_HOST", "NIMBORA_SYNC_HOST", "NIMBORA_BOOTSTRAP_HOST"})
                variables[host] = "localhost:" + std::to_string(accountClosedPort());
        }
        AccountChild child(folders, variables);
        EXPECT_EQ(child.waitFor("started "), "started unseen=0 visible=1");
        accountTypeLogin(child, c.email, c.password, true);
        EXPECT_EQ(child.waitFor("login "), "login 0");
        EXPECT_EQ(child.state(), "state visible=1 page=0");
        EXPECT_EQ(child.label(0, "loginStatusLabel"), "label 1 " + c.text);
        child.quit();
        EXPECT_TRUE(child.reportsOf("prompt").empty()) << child.all();
        EXPECT_FALSE(fs::exists(folders.storedLoginFile()));
        EXPECT_FALSE(folders.settings()->contains(NimboraConstants::kCurrentDeviceID6));
        accountExpectNoSecretsLeft(folders, {c.password, account.hash, account.verifier, account.dataKey});
    }
}

// Sign-up page 1 and 2 filled in and sent.
void accountSignUp(AccountChild& child, const std::string& email, const std::string& password) {
    child.act("click 0 signupButton");
    EXPECT_EQ(child.state(), "state visible=1 page=1");
    child.act("type 1 firstNameField Ada");
    child.act("type 1 lastNameField Byron");
    child.act("type 1 emailField " + email);
    child.act("type 1 passwordField " + password);
    child.act("type 1 confirmPasswordField " + password);
    child.act("type 1 computerNameField Study");
    child.act("click 1 nextButton");
    EXPECT_EQ(child.state(), "state visible=1 page=2");
    child.act("pick 2 question1Box 1");
    child.act("pick 2 question2Box 2");
    child.act("type 2 answer1Field first answer");
    child.act("type 2 answer2Field second answer");
    child.act("check 2 eulaCheckBox 1");
    child.act("click 2 signupButton");
}

// The uuid the service gave the account of `email`.
std::string accountUuidOf(const test::LocalService& service, const std::string& email) {
    const nlohmann::json state = service.admin({{"cmd", "state"}});
    for (const nlohmann::json& account : state.at("accounts")) {
        if (account.at("email") == email) return account.at("uuid").get<std::string>();
    }
    return {};
}

TEST_F(AccountServiceTest, SignUpLogsInAndALaterRunLogsInWithIt) {
    const std::string email = accountEmail("new");
    const std::string password = "a new password";
    AccountCaseFolders& folders = newCase();
    {
        AccountChild first(folders, serviceEnvironment());
        EXPECT_EQ(first.waitFor("started "), "started unseen=0 visible=1");
        accountSignUp(first, email, password);
        // The new account is logged in by the sign-up itself.
        EXPECT_EQ(first.waitFor("login "), "login 1");
        EXPECT_EQ(first.state().rfind("state visible=0 ", 0), 0u);
        first.quit();
    }
    const std::string uuid = accountUuidOf(*service_, email);
    ASSERT_FALSE(uuid.empty());
    const std::string hash = test::bcryptWithBuildSetting(password + uuid);
    ASSERT_FALSE(hash.empty());
    EXPECT_EQ(folders.settings()->value(NimboraConstants::kCurrentDeviceID1).toString().toStdString(), email);

    // Not remembered: the next run shows the login page, and the account logs in there.
    AccountChild second(folders, serviceEnvironment());
    EXPECT_EQ(second.waitFor("started "), "started unseen=0 visible=1");
    accountTypeLogin(second, email, password, false);
    EXPECT_EQ(second.waitFor("login "), "login 1");
    second.quit();
    EXPECT_FALSE(fs::exists(folders.storedLoginFile()));
    accountExpectNoSecretsLeft(folders, {password, hash, "first answer", "second answer"});
}

TEST_F(AccountServiceTest, SignUpWithATakenEmailSaysSoAndStaysOnItsPage) {
    const Account taken = seed("taken", "the owner's password");
    AccountCaseFolders& folders = newCase();
    AccountChild child(folders, serviceEnvironment());
    EXPECT_EQ(child.waitFor("started "), "started unseen=0 visible=1");
    accountSignUp(child, taken.email, "another password");
    EXPECT_EQ(child.labelOnceItReads(2, "signupStatusLabel", "label 1 User already exists"),
              "label 1 User already exists");
    EXPECT_EQ(child.state(), "state visible=1 page=2");
    child.quit();
    EXPECT_TRUE(child.reportsOf("login").empty()) << child.all();
    EXPECT_FALSE(fs::exists(folders.storedLoginFile()));
    accountExpectNoSecretsLeft(folders, {"another password", taken.hash, taken.verifier, taken.dataKey});
}

// The test as the user's browser: one request to the service's web pages, trusting its CA; the
// status code (0 when no answer came) and the body.
std::pair<int, QByteArray> accountBrowse(const test::LocalService& service, const QUrl& url,
                                         const QByteArray& form = QByteArray()) {
    QNetworkAccessManager browser;
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(service.caPath().string())));
    request.setSslConfiguration(tls);
    QNetworkReply* const reply =
        form.isNull() ? browser.get(request)
                      : (request.setHeader(QNetworkRequest::ContentTypeHeader,
                                           QStringLiteral("application/x-www-form-urlencoded")),
                         browser.post(request, form));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kAccountReportWait, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return {status, body};
}

// Answers the social-login page the program opened: reads its form and posts `email` to the
// form's address; the post's status code.
int accountAnswerSocialPage(const test::LocalService& service, const std::string& opened,
                            const std::string& email) {
    const QUrl page(QString::fromStdString(opened));
    const auto [status, html] = accountBrowse(service, page);
    EXPECT_EQ(status, 200) << opened;
    const QRegularExpressionMatch form =
        QRegularExpression(QStringLiteral("<form method=\"post\" action=\"([^\"]*)\""))
            .match(QString::fromUtf8(html));
    if (!form.hasMatch()) {
        ADD_FAILURE() << "no form on the page: " << html.toStdString();
        return 0;
    }
    QString action = form.captured(1);
    action.replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return accountBrowse(service, page.resolved(QUrl(action)),
                         "email=" + QUrl::toPercentEncoding(QString::fromStdString(email)))
        .first;
}

// The page the social button opened: the web site's login page of `network` for this run.
std::string accountOpenedSocialPage(AccountChild& child, const test::LocalService& service,
                                    const std::string& network) {
    child.act("click 0 " + network + "Button");
    const std::string opened = child.waitFor("url ").substr(4);
    const QRegularExpression form(
        QStringLiteral("^https://%1/client/login/%2\\?client=%7B[0-9a-fA-F-]{36}%7D$")
            .arg(QRegularExpression::escape(QString::fromStdString(service.bootstrapHost())),
                 QString::fromStdString(network)));
    EXPECT_TRUE(form.match(QString::fromStdString(opened)).hasMatch()) << opened;
    return opened;
}

TEST_F(AccountServiceTest, SocialLoginThroughTheBrowserLogsInAndIsRemembered) {
    const std::string identifier = "fb-" + std::to_string(::getpid()) + "-identifier";
    Account account = seed("social", "", {{"social_id", identifier}, {"social_network", "facebook"}});
    AccountCaseFolders& folders = newCase();
    {
        AccountChild child(folders, serviceEnvironment());
        EXPECT_EQ(child.waitFor("started "), "started unseen=0 visible=1");
        const std::string opened = accountOpenedSocialPage(child, *service_, "facebook");
        EXPECT_EQ(child.state(), "state visible=0 page=0");
        EXPECT_EQ(accountAnswerSocialPage(*service_, opened, account.email), 200);
        EXPECT_EQ(child.waitFor("login "), "login 1");
        child.quit();
        EXPECT_TRUE(child.reportsOf("prompt").empty()) << child.all();
    }
    EXPECT_EQ(accountFileText(folders.storedLoginFile()), "1" + account.hash);
    EXPECT_EQ(folders.settings()->value(NimboraConstants::kRememberLogin).toInt(), 1);

    // Remembered without the box being touched: the next run logs in unseen, as a social login.
    AccountChild next(folders, serviceEnvironment());
    EXPECT_EQ(next.waitFor("started "), "started unseen=1 visible=0");
    EXPECT_EQ(next.waitFor("login "), "login 1");
    next.quit();
    std::vector<std::string> secrets = account.secrets();
    secrets.push_back(identifier);
    accountExpectNoSecretsLeft(folders, secrets);
}

TEST_F(AccountServiceTest, RefusedSocialLoginSaysWhichSiteToCheck) {
    const std::string identifier = "tw-" + std::to_string(::getpid()) + "-refused";
    Account account = seed("refused-social", "", {{"social_id", identifier}, {"social_network", "twitter"}});
    service_->hookFail("CHALLENGE-RESPONSE-SOCIAL", 1, "error");
    AccountCaseFolders& folders = newCase();
    AccountChild child(folders, serviceEnvironment());
    EXPECT_EQ(child.waitFor("started "), "started unseen=0 visible=1");
    const std::string opened = accountOpenedSocialPage(child, *service_, "twitter");
    EXPECT_EQ(accountAnswerSocialPage(*service_, opened, account.email), 200);
    const std::string prompt = child.waitFor("prompt ");
    EXPECT_NE(prompt.find("|Login failed!|Please make sure you have authorized Nimbora on twitter! "
                          "If this problem persists, please contact us at "),
              std::string::npos)
        << prompt;
    EXPECT_EQ(child.waitFor("login "), "login 0");
    EXPECT_EQ(child.state(), "state visible=1 page=0");
    child.quit();
    EXPECT_FALSE(fs::exists(folders.storedLoginFile()));
    std::vector<std::string> secrets = account.secrets();
    secrets.push_back(identifier);
    accountExpectNoSecretsLeft(folders, secrets);
}

TEST_F(AccountServiceTest, SocialLoginOfAnAddressOffTheListEndsAtThePollsBound) {
    const std::string identifier = "fb-" + std::to_string(::getpid()) + "-late";
    Account allowed = seed("late-social", "", {{"social_id", identifier}, {"social_network", "facebook"}});
    AccountCaseFolders& folders = newCase();
    std::map<std::string, std::string> environment = serviceEnvironment();
    environment["NIMBORA_ACCOUNT_CHILD_SOCIAL_BOUND_MS"] = std::to_string(kAccountSocialBoundMs);
    AccountChild child(folders, environment);
    EXPECT_EQ(child.waitFor("started "), "started unseen=0 visible=1");
    const std::string opened = accountOpenedSocialPage(child, *service_, "facebook");
    EXPECT_EQ(accountAnswerSocialPage(*service_, opened, accountEmail("not-on-the-list")), 403);

    // No answer comes: at the poll's bound the login page is back.
    const auto deadline = std::chrono::steady_clock::now() + kAccountReportWait;
    for (std::string state = child.state();
         state != "state visible=1 page=0" && !state.empty() && std::chrono::steady_clock::now() < deadline;
         state = child.state())
        ::usleep(100 * 1000);
    EXPECT_EQ(child.state(), "state visible=1 page=0");
    // The poll has ended: an authorisation that comes now is never fetched.
    EXPECT_EQ(accountAnswerSocialPage(*service_, opened, allowed.email), 200);
    ::usleep(3 * 1000 * 1000);  // three poll intervals
    child.quit();
    EXPECT_TRUE(child.reportsOf("login").empty()) << child.all();
    EXPECT_FALSE(fs::exists(folders.storedLoginFile()));
    accountExpectNoSecretsLeft(folders, {identifier, allowed.hash, allowed.verifier, allowed.dataKey});
}

TEST_F(AccountServiceTest, PasswordStoredByAnOlderVersionIsConvertedAndLogsIn) {
    const Account account = seed("legacy", "an older password");
    AccountCaseFolders& folders = newCase();
    const QString older = StringCipher(StringCipher::previousSettingsKey())
                              .encryptToString(QString::fromStdString(account.password));
    {
        const auto settings = folders.settings();
        settings->setValue(NimboraConstants::kCurrentDeviceID1, QString::fromStdString(account.email));
        settings->setValue(NimboraConstants::kCurrentDeviceID2, older);
        settings->setValue(NimboraConstants::kRememberLogin, 1);
    }
    AccountChild child(folders, serviceEnvironment());
    EXPECT_EQ(child.waitFor("started "), "started unseen=1 visible=0");
    EXPECT_EQ(child.waitFor("login "), "login 1");
    child.quit();
    EXPECT_FALSE(folders.settings()->contains(NimboraConstants::kCurrentDeviceID2));
    EXPECT_EQ(accountFileText(folders.storedLoginFile()), "0" + account.hash);
    std::vector<std::string> secrets = account.secrets();
    secrets.push_back(older.toStdString());
    accountExpectNoSecretsLeft(folders, secrets);
}

// The keyring: the test program runs this test again under a session bus of its own
// (dbus-run-session), where it starts a keyring daemon with a fresh keyring, unlocked; the
// program's runs share that bus.
constexpr char kAccountKeyringVariable[] = "NIMBORA_ACCOUNT_KEYRING_SESSION";

bool accountSecretServiceOnBus() {
    test::ChildProcess query({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "string:org.freedesktop.secrets"});
    bool owned = false;
    while (const std::optional<std::string> line = query.readLine(std::chrono::seconds(10)))
        owned = owned || line->find("boolean true") != std::string::npos;
    return owned;
}

TEST_F(AccountServiceTest, RememberedLoginIsKeptInTheKeyring) {
    if (std::getenv(kAccountKeyringVariable) == nullptr) {
        for (const char* program : {"dbus-run-session", "dbus-send", "gnome-keyring-daemon"}) {
            if (QStandardPaths::findExecutable(program).isEmpty())
                GTEST_SKIP() << program << " is not installed (packages dbus and gnome-keyring)";
        }
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        test::ChildProcess session({"dbus-run-session", "--", self,
                                    "--gtest_filter=AccountServiceTest.RememberedLoginIsKeptInTheKeyring"},
                                   test::ChildProcess::Stop::kEndOfInput,
                                   {std::string(kAccountKeyringVariable) + "=1"});
        std::optional<std::string> skipped;  // GoogleTest's line after "...: Skipped": the reason
        bool reasonNext = false;
        while (const std::optional<std::string> line = session.readLine(std::chrono::minutes(5))) {
            std::cout << "keyring session: " << *line << '\n';
            if (reasonNext) skipped = *line;
            reasonNext = line->ends_with(": Skipped");
        }
        const std::optional<int> status = session.wait(std::chrono::minutes(1));
        ASSERT_TRUE(status.has_value()) << "the keyring session did not end";
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "exit status " << *status;
        if (skipped) GTEST_SKIP() << "in the keyring session: " << *skipped;
        return;
    }

    test::ChildProcess daemon({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                              test::ChildProcess::Stop::kTerminate);
    ASSERT_TRUE(daemon.writeInput("keyring-test-password"));
    daemon.closeInput();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accountSecretServiceOnBus()) {
        if (std::chrono::steady_clock::now() > deadline) GTEST_SKIP() << "the keyring daemon did not start";
        ::usleep(100 * 1000);
    }
    noBus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS");

    const Account account = seed("keyring", "kept in the keyring");
    AccountCaseFolders& folders = newCase();
    {
        AccountChild first(folders, serviceEnvironment());
        EXPECT_EQ(first.waitFor("started "), "started unseen=0 visible=1");
        accountTypeLogin(first, account.email, account.password, true);
        EXPECT_EQ(first.waitFor("login "), "login 1");
        first.quit();
    }
    EXPECT_FALSE(fs::exists(folders.storedLoginFile())) << "the keyring holds it";
    const test::ScopedEnvironment sameFolders({{"XDG_CONFIG_HOME", (folders.root() / "config").string()}});
    EXPECT_EQ(StoredLogin(std::chrono::seconds(30)).read(),
              (StoredLogin::Login{'0', QString::fromStdString(account.hash)}));

    AccountChild second(folders, serviceEnvironment());
    EXPECT_EQ(second.waitFor("started "), "started unseen=1 visible=0");
    EXPECT_EQ(second.waitFor("login "), "login 1");
    second.quit();
    accountExpectNoSecretsLeft(folders, account.secrets());
}

}  // namespace
}  // namespace nimbora
