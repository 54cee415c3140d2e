// The account window's logins over the program's own core against the local service, offscreen, in
// one process (the core starts once): how long the GUI thread is kept from its events while a login
// runs. A 1 ms timer on the GUI thread notes the longest gap between its ticks from the moment the
// login is asked for until the window reports it logged in:
//   e-mail login     the login page's fields filled and LOGIN clicked;
//   legacy login     a password stored by an older version (enciphered under the previous key)
//                    found at the automatic login, converted and logged in with;
//   social login     the social button clicked, the web site's authorisation given (from another
//                    thread, as the user's browser would), the poller's answer hashed and logged
//                    in with.
// Each login's whole time is given too. For scale, each round also times one bare CoreApi::hashPassword of
// the same account (a service request and a cost-12 hash), on the GUI thread with no timer running. Goal:
// every longest gap at most 0.1 x that hash (the worst gap of all rounds against the median hash).
//
// NIMBORA_ACCOUNT_LOGIN_BENCH_ROUNDS sets the rounds (default 1, the smoke run; the figures come
// from 10).
#include <benchmark/benchmark.h>
#include <time.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gui/account/AccountLoginWindow.h"
#include "gui/account/AuthFramework.h"
#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/TaskResponseHandler.h"
#include "gui/shell/NimboraConstants.h"
#include "gui/shell/ShellParts.h"
#include "gui/shell/StoredLogin.h"
#include "gui/shell/StringCipher.h"
#include "tests/gui/support/GuiTestFolders.h"
#include "tests/support/core/ScopedEnvironment.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;

constexpr auto kLoginLimit = 120s;
constexpr char kPassword[] = "bench password";
constexpr char kSocialIdentifier[] = "bench-social-identifier";

int benchRounds() {
    const char* rounds = std::getenv("NIMBORA_ACCOUNT_LOGIN_BENCH_ROUNDS");
    const int value = rounds == nullptr ? 1 : std::atoi(rounds);
    return value > 0 ? value : 1;
}

// Message boxes answered at once, each logged (none is expected).
class LoggedPrompts : public UserPrompts {
  public:
    QMessageBox::StandardButton ask(const MessageRequest& request) override {
        std::cerr << "account_login_bench: message box \"" << request.text.toStdString()
                  << "\": " << request.informativeText.toStdString() << std::endl;
        return QMessageBox::NoButton;
    }
    QStringList choosePaths(const FileRequest&) override { return {}; }
};

// The longest gap between the ticks of a 1 ms timer on this thread while it runs, and how much of
// that gap the thread spent working (its processor time): the rest it waited for a processor.
class GapWatch {
  public:
    GapWatch() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        longest_ = 0;
        longestWork_ = 0;
        clock_.start();
        work_ = threadWorkNs();
        timer_.start();
    }
    // The longest gap and its working part, in milliseconds.
    std::pair<double, double> stopMs() {
        timer_.stop();
        tick();
        return {double(longest_) / 1e6, double(longestWork_) / 1e6};
    }

  private:
    static qint64 threadWorkNs() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    void tick() {
        const qint64 gap = clock_.nsecsElapsed();
        const qint64 work = threadWorkNs();
        if (gap > longest_) {
            longest_ = gap;
            longestWork_ = work - work_;
        }
        clock_.restart();
        work_ = work;
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 work_ = 0;
    qint64 longest_ = 0;
    qint64 longestWork_ = 0;
};

// The service, its two accounts and the program's core, for the whole run.
struct BenchWorld {
    const test::LocalService& service;
    CoreInterface& core;
    std::string email;
    std::string socialEmail;
};

void clearStoredLogins() {
    QSettings(NimboraConstants::kSettingsOrganization, NimboraConstants::kSettingsApplication).clear();
    std::filesystem::remove(StoredLogin::filePath().toStdString());
}

// One login through a new account window, from `begin` asking for it until the window reports it:
// the longest gap of the GUI thread's timer and the whole time, in milliseconds.
struct TimedLogin {
    double gapMs = 0;
    double gapWorkMs = 0;  // the GUI thread's own work in that gap
    double totalMs = 0;
};

template <class Begin>
TimedLogin timedLogin(BenchWorld& world, Begin begin) {
    LoggedPrompts prompts;
    QUrl opened;
    const ShellContext context{world.core, prompts, CommandContext{&world.core, QString()},
                               [&opened](const QUrl& url) { opened = url; }};
    std::unique_ptr<LoginWindow> window = createLoginWindow(context);
    auto* const account = dynamic_cast<AccountLoginWindow*>(window.get());
    if (account == nullptr) throw std::runtime_error("not the program's account window");
    AuthFramework* const frame = &account->window();
    int outcome = -1;
    QEventLoop loop;
    QObject::connect(window.get(), &LoginWindow::loginStatus, &loop, [&](bool loggedIn) {
        outcome = loggedIn ? 1 : 0;
        loop.quit();
    });
    QTimer::singleShot(kLoginLimit, &loop, &QEventLoop::quit);
    GapWatch gaps;
    QElapsedTimer clock;
    clock.start();
    gaps.start();
    begin(*window, *frame, opened);
    if (outcome < 0) loop.exec();
    const auto [gap, work] = gaps.stopMs();
    const TimedLogin timed{gap, work, double(clock.nsecsElapsed()) / 1e6};
    if (outcome != 1) throw std::runtime_error("a login did not succeed");
    window.reset();
    QThreadPool::globalInstance()->waitForDone();
    return timed;
}

void click(AuthFramework& frame, const char* name) {
    auto* button = frame.widget(0)->findChild<QAbstractButton*>(QString::fromLatin1(name));
    if (button == nullptr) throw std::runtime_error(std::string("no button ") + name);
    button->click();
}

TimedLogin emailLogin(BenchWorld& world) {
    clearStoredLogins();
    return timedLogin(world, [&](LoginWindow& window, AuthFramework& frame, const QUrl&) {
        if (!window.tryAutoLogin()) window.showPage(LoginWindow::LoginPage);
        frame.widget(0)
            ->findChild<QLineEdit*>(QStringLiteral("emailField"))
            ->setText(QString::fromStdString(world.email));
        frame.widget(0)
            ->findChild<QLineEdit*>(QStringLiteral("pwField"))
            ->setText(QString::fromLatin1(kPassword));
        click(frame, "loginButton");
    });
}

TimedLogin legacyLogin(BenchWorld& world) {
    clearStoredLogins();
    QSettings settings(NimboraConstants::kSettingsOrganization, NimboraConstants::kSettingsApplication);
    settings.setValue(NimboraConstants::kCurrentDeviceID1, QString::fromStdString(world.email));
    settings.setValue(
        NimboraConstants::kCurrentDeviceID2,
        StringCipher(StringCipher::previousSettingsKey()).encryptToString(QString::fromLatin1(kPassword)));
    settings.setValue(NimboraConstants::kRememberLogin, 1);
    settings.sync();
    return timedLogin(world, [](LoginWindow& window, AuthFramework&, const QUrl&) {
        if (!window.tryAutoLogin()) throw std::runtime_error("the older password was not taken up");
    });
}

// The user's browser: authorises the client at the web site's social-login page, on a thread of
// its own so that the GUI thread under watch does none of it.
void authoriseInBrowser(const test::LocalService& service, const QUrl& page, const std::string& email,
                        std::atomic<int>& status) {
    QNetworkAccessManager browser;
    QNetworkRequest request(page);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(service.caPath().string())));
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    QNetworkReply* const reply =
        browser.post(request, "email=" + QUrl::toPercentEncoding(QString::fromStdString(email)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kLoginLimit, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
}

TimedLogin socialLogin(BenchWorld& world) {
    clearStoredLogins();
    std::thread browser;
    std::atomic<int> status{0};
    const TimedLogin timed =
        timedLogin(world, [&](LoginWindow& window, AuthFramework& frame, const QUrl& opened) {
            if (!window.tryAutoLogin()) window.showPage(LoginWindow::LoginPage);
            click(frame, "facebookButton");
            if (opened.isEmpty()) throw std::runtime_error("the social button opened no page");
            browser = std::thread([&world, page = opened, &status] {
                authoriseInBrowser(world.service, page, world.socialEmail, status);
            });
        });
    if (browser.joinable()) browser.join();
    if (status != 200) throw std::runtime_error("the web site did not authorise the client");
    return timed;
}

double hashMs(BenchWorld& world) {
    QElapsedTimer clock;
    clock.start();
    const QString hash =
        world.core.hashPassword(QString::fromLatin1(kPassword), QString::fromStdString(world.email));
    if (hash.isEmpty()) throw std::runtime_error("no hash");
    return double(clock.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

BenchWorld* world = nullptr;
bool benchFailed = false;

void BM_AccountLogins(benchmark::State& state) {
    std::vector<double> email, legacy, social, hash, emailTotal, legacyTotal, socialTotal;
    TimedLogin worst;  // the login with the longest gap
    for (auto _ : state) {
        try {
            hash.push_back(hashMs(*world));
            const TimedLogin byEmail = emailLogin(*world);
            const TimedLogin converted = legacyLogin(*world);
            const TimedLogin bySocial = socialLogin(*world);
            email.push_back(byEmail.gapMs);
            legacy.push_back(converted.gapMs);
            social.push_back(bySocial.gapMs);
            emailTotal.push_back(byEmail.totalMs);
            legacyTotal.push_back(converted.totalMs);
            socialTotal.push_back(bySocial.totalMs);
            for (const TimedLogin& timed : {byEmail, converted, bySocial}) {
                if (timed.gapMs > worst.gapMs) worst = timed;
            }
            state.SetIterationTime((byEmail.totalMs + converted.totalMs + bySocial.totalMs) / 1e3);
        } catch (const std::exception& error) {
            benchFailed = true;
            state.SkipWithError(error.what());
            return;
        }
    }
    state.counters["hash_ms"] = median(hash);
    state.counters["email_gap_ms"] = *std::max_element(email.begin(), email.end());
    state.counters["legacy_gap_ms"] = *std::max_element(legacy.begin(), legacy.end());
    state.counters["social_gap_ms"] = *std::max_element(social.begin(), social.end());
    state.counters["gap_per_hash"] = worst.gapMs / median(hash);  // goal <= 0.1
    state.counters["worst_gap_work_ms"] = worst.gapWorkMs;
    state.counters["email_ms"] = median(emailTotal);
    state.counters["legacy_ms"] = median(legacyTotal);
    state.counters["social_ms"] = median(socialTotal);
}

}  // namespace
}  // namespace nimbora

int main(int argc, char** argv) {
    using namespace nimbora;
    const test::GuiTestFolders folders("account-login-bench", test::GuiTestFolders::RuntimeFolder::Private);
    const test::LocalService service;
    std::map<std::string, std::string> variables = service.clientEnvironment();
    variables["QT_QPA_PLATFORM"] = "offscreen";
    variables[NimboraConstants::kWebHostVariable] = service.bootstrapHost();
    // No keyring: the stored login goes to its file.
    variables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/nimbora-account-bench-bus";
    const test::ScopedEnvironment environment(variables);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    const std::string email = "bench@example.com";
    const std::string socialEmail = "bench-social@example.com";
    service.admin({{"cmd", "seed_account"}, {"email", email}, {"password", kPassword}});
    service.admin({{"cmd", "seed_account"},
                   {"email", socialEmail},
                   {"social_id", kSocialIdentifier},
                   {"social_network", "facebook"}});
    CoreInterface& core = *CoreInterface::instance();
    if (!core.initialize()) {
        std::cerr << "account_login_bench: the core did not start" << std::endl;
        return 1;
    }
    BenchWorld shared{service, core, email, socialEmail};
    // The thread that turns the core's task results into signals, started as the program starts it.
    TaskResponseHandler::instance()->start(QThread::InheritPriority);
    world = &shared;
    int status = 0;
    try {
        emailLogin(shared);  // the first connections and caches, not timed
        benchmark::RegisterBenchmark("AccountLogins", BM_AccountLogins)
            ->UseManualTime()
            ->Iterations(benchRounds())
            ->Unit(benchmark::kMillisecond);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (const std::exception& error) {
        std::cerr << "account_login_bench: " << error.what() << std::endl;
        status = 1;
    }
    if (benchFailed) status = 1;
    world = nullptr;
    QThreadPool::globalInstance()->waitForDone();
    core.shutdown(true);
    return status;
}
