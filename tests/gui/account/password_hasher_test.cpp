// The hashing worker: answers come on the owner's thread, in order, never from the GUI thread's
// call of the core; a worker destroyed with requests queued answers none of them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QtTest>
#include <thread>

#include "gui/account/PasswordHasher.h"
#include "tests/gui/support/FakeCore.h"

namespace nimbora {
namespace {

using test::FakeCore;

TEST(PasswordHasherTest, AnswersEachRequestInOrderOnTheOwnersThread) {
    FakeCore core;
    core.queueAnswer("hashPassword", QString("hash-a"));
    core.queueAnswer("hashPassword", QString());
    PasswordHasher hasher(core);
    QList<QPair<quint64, QString>> answers;
    QList<QThread*> threads;
    QObject::connect(&hasher, &PasswordHasher::hashed, [&](quint64 ticket, const QString& hash) {
        answers.append({ticket, hash});
        threads.append(QThread::currentThread());
    });

    const auto first = hasher.hash("secret", "a@b.c");
    const auto second = hasher.hash("other", "d@e.f");
    EXPECT_NE(first, second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }, 30000));
    EXPECT_EQ(answers, (QList<QPair<quint64, QString>>{{first, "hash-a"}, {second, ""}}));
    EXPECT_EQ(threads, (QList<QThread*>{QThread::currentThread(), QThread::currentThread()}));
    EXPECT_EQ(core.callTexts("hashPassword"),
              (QStringList{"hashPassword(secret, a@b.c)", "hashPassword(other, d@e.f)"}));
}

TEST(PasswordHasherTest, ADestroyedWorkerWaitsForItsHashAndAnswersNothing) {
    FakeCore core;
    core.hold("hashPassword");
    int answered = 0;
    std::thread releaser;
    {
        PasswordHasher hasher(core);
        QObject::connect(&hasher, &PasswordHasher::hashed, [&] { ++answered; });
        hasher.hash("one", "a@b.c");
        hasher.hash("two", "a@b.c");
        EXPECT_TRUE(core.waitUntilHeld("hashPassword", 1));
        // Released from another thread while the destructor waits for the worker.
        releaser = std::thread([&] {
            QThread::msleep(50);
            core.release("hashPassword");
        });
    }
    releaser.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(core.callCount("hashPassword"), 1);
}

}  // namespace
}  // namespace nimbora
