#include "gui/bridge/User.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/bridge/ResponseRelay.h"

namespace nimbora {
namespace {

// A registration whose every checked field is set.
RegistrationInfo completeRegistration() {
    RegistrationInfo info;
    info.email = QStringLiteral("new@example.com");
    info.password = QStringLiteral("typed password");
    info.firstName = QStringLiteral("Ada");
    info.lastName = QStringLiteral("Byron");
    info.answer1 = QStringLiteral("first answer");
    info.answer2 = QStringLiteral("second answer");
    return info;
}

class UserTest : public ::testing::Test {
  protected:
    void SetUp() override { User::instance()->reset(false); }
    void TearDown() override {
        // The tasks a test started end before the next test looks at the pool or the record.
        QThreadPool::globalInstance()->waitForDone(60000);
        User::instance()->reset(false);
    }

    test::ResponseRelay responses_;
};

TEST_F(UserTest, LoginNeedsAnEmailAndAPasswordHash) {
    QSignalSpy results(&responses_, &test::ResponseRelay::loginStatus);
    User* const user = User::instance();

    user->setLoginInfo(LoginCredentials{QStringLiteral("a@b.c"), QString(), QString()});
    EXPECT_FALSE(user->login());
    user->setLoginInfo(LoginCredentials{QString(), QStringLiteral("hash"), QString()});
    EXPECT_FALSE(user->login());
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
    EXPECT_EQ(results.count(), 0);

    // With both, a login task runs and its result arrives, whatever the core made of it.
    user->setLoginInfo(LoginCredentials{QStringLiteral("a@b.c"), QStringLiteral("hash"), QString()});
    EXPECT_TRUE(user->login());
    EXPECT_TRUE(results.wait(60000));
    EXPECT_EQ(results.count(), 1);
}

TEST_F(UserTest, SignupNeedsEveryNameAndAnswerButNoQuestionIndex) {
    QSignalSpy results(&responses_, &test::ResponseRelay::registerStatus);
    User* const user = User::instance();
    QString RegistrationInfo::*const checked[] = {&RegistrationInfo::email,     &RegistrationInfo::password,
                                                  &RegistrationInfo::firstName, &RegistrationInfo::lastName,
                                                  &RegistrationInfo::answer1,   &RegistrationInfo::answer2};
    for (QString RegistrationInfo::*const field : checked) {
        RegistrationInfo info = completeRegistration();
        (info.*field).clear();
        user->setSignupInfo(info);
        EXPECT_FALSE(user->signup());
    }
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
    EXPECT_EQ(results.count(), 0);

    // The task runs although neither question index was chosen. A running core refuses the name
    // before it makes or sends anything, so no account comes of it; without one the answer is an
    // unknown error. Either way a result arrives.
    RegistrationInfo info = completeRegistration();
    info.firstName = QStringLiteral("Ada:");
    user->setSignupInfo(info);
    EXPECT_TRUE(user->signup());
    EXPECT_TRUE(results.wait(60000));
    EXPECT_EQ(results.count(), 1);
}

TEST_F(UserTest, ASignupBecomesTheIdentityAndTheNextLoginsCredentials) {
    User* const user = User::instance();
    RegistrationInfo info = completeRegistration();
    info.socialType = QStringLiteral("facebook");
    info.question1 = 3;
    info.question2 = 7;
    user->setSignupInfo(info);

    EXPECT_EQ(user->getEmail(), info.email);
    const LoginCredentials login = user->getLoginInfo();
    EXPECT_EQ(login.email, info.email);
    EXPECT_EQ(login.passwordHash, info.password);
    EXPECT_EQ(login.socialType, info.socialType);
    const RegistrationInfo kept = user->getSignupInfo();
    EXPECT_EQ(kept.email, info.email);
    EXPECT_EQ(kept.firstName, info.firstName);
    EXPECT_EQ(kept.lastName, info.lastName);
    EXPECT_EQ(kept.question1, 3);
    EXPECT_EQ(kept.question2, 7);
    EXPECT_EQ(kept.answer2, info.answer2);
}

TEST_F(UserTest, SocialLoginIsToldByEitherRecord) {
    User* const user = User::instance();
    EXPECT_FALSE(user->isSocialUser());

    RegistrationInfo info = completeRegistration();
    info.socialType = QStringLiteral("facebook");
    user->setSignupInfo(info);
    // The login credentials lose their social type; the sign-up record alone still carries it.
    user->setLoginDetails(LoginCredentials{info.email, QStringLiteral("hash"), QString()});
    EXPECT_TRUE(user->isSocialUser());

    user->reset(true);
    user->setLoginInfo(LoginCredentials{info.email, QStringLiteral("token"), QStringLiteral("twitter")});
    EXPECT_TRUE(user->isSocialUser());
}

TEST_F(UserTest, ResetEmptiesTheCredentialsAndKeepsTheEmailOnlyWhenAsked) {
    User* const user = User::instance();
    RegistrationInfo info = completeRegistration();
    info.question1 = 2;
    info.question2 = 4;

    user->setSignupInfo(info);
    user->reset(true);
    EXPECT_EQ(user->getEmail(), info.email);
    EXPECT_TRUE(user->getLoginInfo().email.isEmpty());
    EXPECT_TRUE(user->getLoginInfo().passwordHash.isEmpty());
    const RegistrationInfo cleared = user->getSignupInfo();
    EXPECT_TRUE(cleared.email.isEmpty());
    EXPECT_TRUE(cleared.password.isEmpty());
    EXPECT_TRUE(cleared.answer1.isEmpty());
    EXPECT_EQ(cleared.question1, 0);
    EXPECT_EQ(cleared.question2, 0);

    user->setSignupInfo(info);
    user->reset(false);
    EXPECT_TRUE(user->getEmail().isEmpty());
}

TEST_F(UserTest, EveryThreadGetsTheSameRecord) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<User*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            seen[static_cast<std::size_t>(i)] = User::instance();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (User* user : seen) EXPECT_EQ(user, User::instance());
}

// A sign-in task writes the new credentials on a pool thread while the GUI reads the record: each
// read sees one whole write, never the e-mail of one and the hash of another.
TEST_F(UserTest, ReadsWhileAnotherThreadWritesSeeWholeRecords) {
    User* const user = User::instance();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            const QString n = QString::number(i);
            user->setLoginDetails(
                LoginCredentials{n + QStringLiteral("@example.com"), QStringLiteral("hash-") + n, QString()});
        }
        done = true;
    });
    int reads = 0;
    while (!done.load() || reads == 0) {
        const LoginCredentials login = user->getLoginInfo();
        const QString email = user->getEmail();
        ++reads;
        if (login.email.isEmpty()) continue;
        const QString n = login.email.section(QLatin1Char('@'), 0, 0);
        ASSERT_EQ(login.passwordHash, QStringLiteral("hash-") + n);
        ASSERT_FALSE(email.isEmpty());
    }
    writer.join();
    EXPECT_EQ(user->getEmail(), QStringLiteral("19999@example.com"));
}

}  // namespace
}  // namespace nimbora
