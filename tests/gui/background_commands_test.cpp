// Background commands against a fake core: the core call each command word and argument list
// makes, the "This" commands' re-send through the local channel to the running instance, and
// the global pool's cap on commands that run at once.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSet>
#include <QSignalSpy>
#include <QThreadPool>
#include <chrono>
#include <optional>

#include "gui/shell/BackgroundCommands.h"
#include "gui/shell/MessengerReceiver.h"
#include "tests/gui/support/ChannelListening.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace nimbora {
namespace {

using test::FakeCore;
using Call = FakeCore::Call;

QString commandsSocketIn(const test::TempDir& folder) {
    return QString::fromStdString((folder / "run" / "command").string());
}

TEST(BackgroundCommandsTest, EachCommandMakesItsCoreCallOrNone) {
    const QString music = QStringLiteral("/home/user/Music");
    const QString link = QStringLiteral("https://portal.test/send/0123/abcd");
    const QString capitalLink = QStringLiteral("HTTP://portal.test/send/0123/abcd");
    const QString uuid = FakeCore::sampleUuid(1);
    const struct {
        const char* command;
        QStringList arguments;
        std::optional<Call> call;  // nullopt: no core call
        bool showsWindow;
    } cases[] = {
        {"-cloudify", {music}, Call{"cloudifying", {music, "-cloudify"}}, false},
        {"-sync", {music, "ignored"}, Call{"cloudifying", {music, "-sync"}}, false},
        {"-backup", {music}, Call{"cloudifying", {music, "-backup"}}, false},
        {"-cloudify",
         {"C:\\Users\\u\\Music"},
         Call{"cloudifying", {"C:\\Users\\u\\Music", "-cloudify"}},
         false},
        {"-cloudify", {link}, Call{"addSentFilesystem", {link, ""}}, false},
        {"-backup", {capitalLink}, Call{"addSentFilesystem", {capitalLink, ""}}, false},
        {"-sync",
         {"httpx://portal.test/send/1"},
         Call{"cloudifying", {"httpx://portal.test/send/1", "-sync"}},
         false},
        {"-sendThis", {music}, Call{"getSendThisReqLink1", {music}}, false},
        {"-SENDTHIS", {uuid, music}, Call{"getSendThisReqLink2", {uuid, music}}, false},
        {"-sendthis", {uuid, music, music}, std::nullopt, false},
        {"-sendThis", {}, std::nullopt, false},
        {"-openWindow", {}, std::nullopt, true},
        {"-OPENWINDOW", {music}, std::nullopt, true},
        {"-Cloudify", {music}, std::nullopt, false},
        {"-SYNC", {music}, std::nullopt, false},
        {"-cloudify", {}, std::nullopt, false},
        {"-cloudifythis", {music}, std::nullopt, false},
        {"-externalDrive", {music}, std::nullopt, false},
        {"", {music}, std::nullopt, false},
        // Sent through the channel, where nobody listens here: never a call of their own.
        {"-cloudifyThis", {music}, std::nullopt, false},
        {"-backupThis", {}, std::nullopt, false},
    };
    test::TempDir folder("commands-table");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (QStringLiteral(" ") + c.arguments.join(QLatin1Char('|'))).toStdString());
        FakeCore core;
        QSignalSpy windows(&core, &CoreApi::showUISignal);
        runBackgroundCommand(CommandContext{&core, commandsSocketIn(folder)}, QString::fromLatin1(c.command),
                             c.arguments);
        EXPECT_EQ(core.callTexts(), c.call ? QStringList{c.call->text()} : QStringList{});
        EXPECT_EQ(windows.count(), c.showsWindow ? 1 : 0);
    }
}

// Until the global pool runs nothing, with this thread's events processed meanwhile (the
// channel's receiver lives on it).
bool waitForIdleCommandPool() {
    return test::waitUntil(
        [] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return QThreadPool::globalInstance()->activeThreadCount() == 0;
        },
        std::chrono::seconds(30));
}

// The pool tasks call the fake core: every one has ended before the core goes, and the pool
// has its size back.
class PooledCommandsTest : public ::testing::Test {
  protected:
    void TearDown() override {
        core_.releaseAll();
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(poolSize_);
    }

    const int poolSize_ = QThreadPool::globalInstance()->maxThreadCount();
    FakeCore core_;
};

TEST_F(PooledCommandsTest, OfSevenHeldCloudifiesFiveRun) {
    QThreadPool* const pool = QThreadPool::globalInstance();
    pool->waitForDone();
    ASSERT_TRUE(core_.initialize());  // sizes the pool as the program's start does
    ASSERT_EQ(pool->maxThreadCount(), 5);

    core_.hold(QStringLiteral("cloudifying"));
    QSet<QString> folders;
    for (int i = 0; i < 7; ++i) {
        folders.insert(QStringLiteral("/home/user/folder %1").arg(i));
        startBackgroundCommand(CommandContext{&core_, QString()}, QStringLiteral("-cloudify"),
                               {QStringLiteral("/home/user/folder %1").arg(i)});
    }
    EXPECT_TRUE(core_.waitUntilHeld(QStringLiteral("cloudifying"), 5));
    EXPECT_FALSE(core_.waitUntilHeld(QStringLiteral("cloudifying"), 6, std::chrono::milliseconds(500)));
    EXPECT_EQ(core_.callCount(QStringLiteral("cloudifying")), 5);

    core_.release(QStringLiteral("cloudifying"));
    EXPECT_TRUE(core_.waitForCalls(QStringLiteral("cloudifying"), 7));
    pool->waitForDone();

    QSet<QString> cloudified;
    for (const Call& call : core_.calls()) {
        if (call.name == QStringLiteral("cloudifying")) cloudified.insert(call.arguments.value(0));
    }
    EXPECT_EQ(cloudified, folders);
}

// The "This" commands go through a real channel to a receiver of this process, which carries
// out what arrives: the core sees the command without "This" and the argument byte for byte.
class ResentCommandsTest : public PooledCommandsTest {
  protected:
    void SetUp() override { ASSERT_TRUE(test::startListening(receiver_)); }

    test::TempDir folder_{"commands-resend"};
    const QString socketPath_ = commandsSocketIn(folder_);
    MessengerReceiver receiver_{CommandContext{&core_, socketPath_}};
};

TEST_F(ResentCommandsTest, ThisCommandsArriveWithoutThisAndTheArgumentByteExact) {
    const QString link = QStringLiteral("https://portal.test/send/0123/abcd");
    const struct {
        const char* command;
        QString argument;
        Call call;
    } cases[] = {
        {"-cloudifyThis", QStringLiteral("/home/user/Ünïcödé 日本 ✓"),
         Call{"cloudifying", {QStringLiteral("/home/user/Ünïcödé 日本 ✓"), "-cloudify"}}},
        {"-syncThis", QStringLiteral("/home/user/back\\slash"),
         Call{"cloudifying", {QStringLiteral("/home/user/back\\slash"), "-sync"}}},
        {"-backupThis", QStringLiteral("/home/user/why?/C:\\x"),
         Call{"cloudifying", {QStringLiteral("/home/user/why?/C:\\x"), "-backup"}}},
        {"-cloudifyThis", link, Call{"addSentFilesystem", {link, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        core_.clearCalls();
        startBackgroundCommand(CommandContext{&core_, socketPath_}, QString::fromLatin1(c.command),
                               {c.argument});
        ASSERT_TRUE(core_.waitForCalls(c.call.name, 1));
        ASSERT_TRUE(waitForIdleCommandPool());
        EXPECT_EQ(core_.callTexts(), QStringList{c.call.text()});
    }
}

}  // namespace
}  // namespace nimbora
