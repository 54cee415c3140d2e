// The login and registration tasks against a core started through CoreInterface and the local
// service: what reaches the GUI, what the user record keeps, and what the service was asked.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThreadPool>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/SafeSingleton.h"
#include "core/session/ConfigStore.h"
#include "gui/bridge/CoreInterface.h"
#include "gui/bridge/Task.h"
#include "gui/bridge/User.h"
#include "tests/bridge/ResponseRelay.h"
#include "tests/support/drive/DriveTestSupport.h"
#include "tests/support/service/LocalService.h"

namespace nimbora {
namespace {

using NimboraConstants::AuthResults;

// How many of `lines` are the command `word`.
std::size_t countCommands(const std::vector<std::string>& lines, const std::string& word) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line == word || line.rfind(word + ":", 0) == 0;
    }));
}

class TaskCoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = &test::driveTestService();
        ASSERT_TRUE(CoreInterface::instance()->initialize());
        User::instance()->reset(false);
        since_ = service_->lastConnectionId();
    }

    void TearDown() override {
        service_->clearHooks();
        QThreadPool::globalInstance()->waitForDone(120000);
        User::instance()->reset(false);
        // A registration signs the core in to the new account: the next test finds the one the
        // drive test service signed in.
        if (switchedAccount_) {
            EXPECT_EQ(SafeSingleton<ConfigStore>::instance()->signIn("drive@example.com",
                                                                     "drive password hash", ""),
                      kSignedIn);
        }
    }

    // Waits until every task ended and every response posted so far reached the test's thread:
    // a response posted last comes after all of them.
    void settle() {
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(120000));
        QSignalSpy states(&relay_, &test::ResponseRelay::coreStateChange);
        TaskResponseHandler::instance()->post(new CoreTaskResponse(CoreInterface::SyncIdle, {}));
        ASSERT_TRUE(states.wait(60000));
    }

    // Everything the client sent since the test began.
    std::vector<std::string> sent() const { return service_->receivedLines(since_, "api"); }

    static RegistrationInfo registration(const QString& email) {
        RegistrationInfo info;
        info.email = email;
        info.password = QStringLiteral("pässword typed");
        info.firstName = QStringLiteral("Ada");
        info.lastName = QStringLiteral("Byron");
        info.question1 = 1;
        info.question2 = 2;
        info.answer1 = QStringLiteral("first answer");
        info.answer2 = QStringLiteral("second answer");
        return info;
    }

    test::LocalService* service_ = nullptr;
    int since_ = 0;
    bool switchedAccount_ = false;
    test::ResponseRelay relay_;
};

TEST_F(TaskCoreTest, ARefusedRegistrationNeitherHashesNorLogsIn) {
    const test::SeededAccount taken = service_->seedAccount("taken@example.com", "taken hash");
    QSignalSpy registrations(&relay_, &test::ResponseRelay::registerStatus);
    QSignalSpy logins(&relay_, &test::ResponseRelay::loginStatus);
    const LoginCredentials before{QStringLiteral("before@example.com"), QStringLiteral("before hash"),
                                  QString()};
    User::instance()->setLoginInfo(before);

    (new SignInTask(registration(QString::fromStdString(taken.email))))->start();
    ASSERT_TRUE(registrations.wait(120000));
    settle();

    ASSERT_EQ(registrations.count(), 1);
    EXPECT_EQ(registrations.at(0).at(0).value<AuthResults>(), NimboraConstants::AuthUserAlreadyExists);
    EXPECT_EQ(logins.count(), 0);
    EXPECT_EQ(User::instance()->getLoginInfo().email, before.email);
    EXPECT_EQ(User::instance()->getLoginInfo().passwordHash, before.passwordHash);
    const std::vector<std::string> lines = sent();
    EXPECT_EQ(countCommands(lines, "CREATE-USER"), 1u);
    EXPECT_EQ(countCommands(lines, "GET-USER-UUID"), 0u);  // the hash asks for the account's uuid
    EXPECT_EQ(countCommands(lines, "CHALLENGE-REQUEST"), 0u);
}

TEST_F(TaskCoreTest, ARegistrationLogsInOnceWithTheComputedHash) {
    const QString email =
        QStringLiteral("new-%1@example.com").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    const RegistrationInfo info = registration(email);
    QSignalSpy registrations(&relay_, &test::ResponseRelay::registerStatus);
    QSignalSpy logins(&relay_, &test::ResponseRelay::loginStatus);

    User::instance()->setSignupInfo(info);
    switchedAccount_ = true;
    ASSERT_TRUE(User::instance()->signup());
    ASSERT_TRUE(registrations.wait(120000));
    settle();

    ASSERT_EQ(registrations.count(), 1);
    EXPECT_EQ(registrations.at(0).at(0).value<AuthResults>(), NimboraConstants::AuthSuccess);
    ASSERT_EQ(logins.count(), 1);
    EXPECT_EQ(logins.at(0).at(0).value<AuthResults>(), NimboraConstants::AuthSuccess);
    const LoginCredentials login = User::instance()->getLoginInfo();
    EXPECT_EQ(login.email, email);
    EXPECT_EQ(login.passwordHash, CoreInterface::instance()->hashPassword(info.password, email));
    EXPECT_FALSE(login.passwordHash.isEmpty());
    EXPECT_TRUE(login.socialType.isEmpty());
    EXPECT_EQ(User::instance()->getEmail(), email);
    EXPECT_EQ(countCommands(sent(), "CHALLENGE-REQUEST"), 1u);
}

// The pool runs five tasks at a time: while the service holds each login, five tasks are at work
// (one in the service, four waiting for the configuration store's one sign-in at a time) and the
// sixth waits in the pool's queue until one of them ended.
TEST_F(TaskCoreTest, SixLoginsHeldByTheServiceRunFiveAtATime) {
    ASSERT_EQ(QThreadPool::globalInstance()->maxThreadCount(), 5);
    const test::SeededAccount account = service_->seedAccount("six@example.com", "six logins hash");
    switchedAccount_ = true;
    QSignalSpy logins(&relay_, &test::ResponseRelay::loginStatus);
    service_->hookDelay("GET-USER-UUID", 1.0, 6);

    const LoginCredentials credentials{QString::fromStdString(account.email),
                                       QString::fromStdString(account.passwordHash), QString()};
    for (int i = 0; i < 6; ++i) (new LoginTask(credentials))->start();

    int most = 0;
    bool fiveBeforeAnyResult = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (logins.count() < 6 && std::chrono::steady_clock::now() < deadline) {
        const int active = QThreadPool::globalInstance()->activeThreadCount();
        most = std::max(most, active);
        // Five at work before the first login ended; the sixth was started with them, so it waited
        // in the pool's queue.
        if (active == 5 && logins.count() == 0) fiveBeforeAnyResult = true;
        logins.wait(20);
    }
    settle();

    ASSERT_EQ(logins.count(), 6);
    for (const QList<QVariant>& login : logins)
        EXPECT_EQ(login.at(0).value<AuthResults>(), NimboraConstants::AuthSuccess);
    EXPECT_EQ(most, 5);
    EXPECT_TRUE(fiveBeforeAnyResult);
    EXPECT_EQ(countCommands(sent(), "CHALLENGE-REQUEST"), 6u);
}

}  // namespace
}  // namespace nimbora
