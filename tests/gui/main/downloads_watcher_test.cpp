// The downloads watcher over real files in a temporary downloads folder: which files it offers
// and when, the links it refuses or skips, what Yes sends through a real command channel, and the
// scans that an open question holds back.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "gui/bridge/GuiLog.h"
#include "gui/main/DirectoryWatcher.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/MessengerReceiver.h"
#include "gui/shell/NimboraConstants.h"
#include "tests/gui/support/ChannelListening.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/gui/support/ScriptedPrompts.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"

namespace nimbora {
namespace {

using namespace std::chrono_literals;
using test::FakeCore;

// Two different values of 64 hex digits (16 digits, four times), so that a block and a key that
// got swapped would show.
const QString kWatchBlock = QStringLiteral("0123456789abcdef").repeated(4);
const QString kWatchKey = QStringLiteral("fedcba9876543210").repeated(4);

// The host comes from the program's own constants, so the link files match whichever portal the
// program accepts.
QString watchPortal() {
    return NimboraConstants::host(NimboraConstants::HostRole::Portal);
}

// A link file's two lines: the link is "http://" + first + ":" + second.
QByteArray watchLinkFile(const QString& first, const QString& second, const char* lineEnd = "\n") {
    return first.toUtf8() + lineEnd + second.toUtf8() + lineEnd;
}

// A genuine link file, as the portal hands it out.
QByteArray watchPortalLinkFile(const char* lineEnd = "\n") {
    return watchLinkFile(watchPortal() + "/send/" + kWatchBlock, kWatchKey, lineEnd);
}

// The whole text of the question, so that comparing lists of texts checks the wording, the name
// and the order at once.
QString watchQuestionOf(const QString& folderName) {
    return QStringLiteral("Would you like to add '%1' to Nimbora?").arg(folderName);
}

// The log lines written while the object lives.
class WatchLog {
  public:
    // Replaces the log sink and keeps the old one for the destructor. The sink holds a pointer to
    // this object, which is why copying is ruled out.
    WatchLog() {
        previous_ = setLogSink([this](LogLevel, std::string_view line) {
            // Lines may come from background threads as well as from the test. The text is only a
            // view, so it is copied before the sink returns.
            const std::lock_guard lock(mutex_);
            lines_.append(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
        });
    }
    ~WatchLog() { setLogSink(previous_); }
    WatchLog(const WatchLog&) = delete;
    WatchLog& operator=(const WatchLog&) = delete;

    // Returns a copy made under the lock, so a caller can go through the lines while others are
    // still being written.
    QStringList lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    QStringList linesWith(const QString& part) const { return lines().filter(part); }

  private:
    LogSink previous_;
    mutable std::mutex mutex_;
    QStringList lines_;  // guarded by mutex_
};

// Scripted prompts that run `whileOpen` (once) while the first box is open, as the event loop of
// a real modal box would run the watcher's timer.
class WatchPrompts : public test::ScriptedPrompts {
  public:
    QMessageBox::StandardButton ask(const MessageRequest& request) override {
        // The callback is taken out before it runs, so a question asked from inside it can't start
        // it a second time.
        if (whileOpen) std::exchange(whileOpen, {})();
        return ScriptedPrompts::ask(request);
    }

    QStringList texts() const {
        QStringList texts;
        for (const MessageRequest& message : messages()) texts.append(message.text);
        return texts;
    }

    std::function<void()> whileOpen;
};

// Most tests call scanDirectory() themselves and so decide when a scan happens; only the last one
// starts the timer. The members are declared in the order they need each other: the folder gives
// the socket path, the context takes core, prompts and path, the watcher takes the context, and
// the spy watches the watcher.
class DownloadsWatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Scanning is switched on explicitly; a test below shows that without this setting a scan
        // does nothing.
        GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kScanDownloads), 1);
        useFolder(QStringLiteral("Downloads"));
    }

    void TearDown() override {
        // The channel's tasks end before the core and the receiver go.
        EXPECT_TRUE(commandsEnded());
        // Settings outlive the fixture, so both are removed, or later tests would see a folder
        // that is already gone.
        GuiSettings::remove(QString::fromLatin1(NimboraConstants::kScanDownloads));
        GuiSettings::remove(QString::fromLatin1(NimboraConstants::kDownloadsPath));
    }

    // Until no background command runs, with this thread's events (the channel's) processed.
    static bool commandsEnded() {
        // Waiting on the pool alone would block this thread and with it the events of the channel.
        // So each try handles events for a few milliseconds and then looks whether a pool thread
        // is still busy, for at most 30 seconds.
        return test::waitUntil(
            [] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                return QThreadPool::globalInstance()->activeThreadCount() == 0;
            },
            30s);
    }

    // Makes `name` under the test's folder the downloads folder (DownloadsPath).
    void useFolder(const QString& name) {
        folder_ = QString::fromStdString(root_.path().string()) + QLatin1Char('/') + name;
        ASSERT_TRUE(QDir().mkpath(folder_));
        // The watcher isn't told about the change. It has to find the new path in the settings at
        // its next scan.
        GuiSettings::writePath(QString::fromLatin1(NimboraConstants::kDownloadsPath), folder_);
    }

    // Writes a complete file: it is closed on return, so the next scan can't meet half of the
    // content.
    QString put(const QString& name, const QByteArray& content) {
        const QString path = folder_ + QLatin1Char('/') + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size())
            << path.toStdString();
        return path;
    }

    test::TempDir root_{"downloads-watcher"};
    QString folder_;
    FakeCore core_;
    WatchPrompts prompts_;
    const QString socketPath_ = QString::fromStdString((root_.path() / "command").string());
    ShellContext context_{core_, prompts_, CommandContext{&core_, socketPath_}, [](const QUrl&) {}};
    DirectoryWatcher watcher_{context_, 10ms};
    QSignalSpy windows_{&watcher_, &DownloadsWatcher::showUI};
};

// Walks one watcher through several folders. A folder's first scan takes note of the files already
// there, and only files that appear afterwards lead to a question, once each.
TEST_F(DownloadsWatcherTest, TheFirstScanOfEachFolderRecordsAndEveryLaterLinkFileIsAskedOnce) {
    put(QStringLiteral("before.nimbora"), watchPortalLinkFile());
    watcher_.scanDirectory();
    EXPECT_TRUE(prompts_.texts().isEmpty()) << "a file there at start is only recorded";

    put(QStringLiteral("after.nimbora"), watchPortalLinkFile());
    prompts_.answer(QMessageBox::No);
    watcher_.scanDirectory();
    // Nothing new has arrived, and no further answer is scripted: "after" must not be asked a
    // second time.
    watcher_.scanDirectory();

    // With ScanDownloads off a scan neither asks nor records: the file is new to the next scan.
    GuiSettings::remove(QString::fromLatin1(NimboraConstants::kScanDownloads));
    put(QStringLiteral("while off.nimbora"), watchPortalLinkFile());
    watcher_.scanDirectory();
    EXPECT_EQ(prompts_.texts(), QStringList{watchQuestionOf(QStringLiteral("after"))});
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kScanDownloads), 1);
    prompts_.answer(QMessageBox::No);
    watcher_.scanDirectory();

    // Another folder: what it holds is recorded, what arrives later is asked.
    useFolder(QStringLiteral("Elsewhere"));
    put(QStringLiteral("there.nimbora"), watchPortalLinkFile());
    watcher_.scanDirectory();
    put(QStringLiteral("later.nimbora"), watchPortalLinkFile());
    prompts_.answer(QMessageBox::No);
    watcher_.scanDirectory();

    // An empty folder's first scan records nothing, and the first file after it is asked.
    useFolder(QStringLiteral("Empty"));
    // This scan has to count as the first one although it found no file. If an empty record were
    // taken for "not scanned yet", first.nimbora would be recorded silently and never asked.
    watcher_.scanDirectory();
    put(QStringLiteral("first.nimbora"), watchPortalLinkFile());
    prompts_.answer(QMessageBox::No);
    watcher_.scanDirectory();
    watcher_.scanDirectory();

    // The full list also shows what is missing from it: "before" and "there" were present at the
    // first scan of their folders.
    EXPECT_EQ(
        prompts_.texts(),
        (QStringList{watchQuestionOf(QStringLiteral("after")), watchQuestionOf(QStringLiteral("while off")),
                     watchQuestionOf(QStringLiteral("later")), watchQuestionOf(QStringLiteral("first"))}));
    EXPECT_EQ(windows_.count(), 0);
}

// Eight files and a folder arrive together, and three of them lead to questions. The suffix is
// compared with its case, has to stand at the end and must include the dot.
TEST_F(DownloadsWatcherTest, OnlyNamesEndingInTheExactSuffixAreAskedOneAfterAnotherByTheirBaseName) {
    watcher_.scanDirectory();
    for (const char* name : {"Holiday.nimbora", ".nimbora", "two.dots.nimbora", "Upper.NIMBORA",
                             "Mixed.Nimbora", "link.nimbora.txt", "nimbora", "partial.nimbora.part"}) {
        put(QString::fromLatin1(name), watchPortalLinkFile());
    }
    // A directory with the right name isn't a link file.
    ASSERT_TRUE(QDir(folder_).mkdir(QStringLiteral("folder.nimbora")));
    prompts_.answer(QMessageBox::No);
    prompts_.answer(QMessageBox::No);
    prompts_.answer(QMessageBox::No);
    watcher_.scanDirectory();

    // The questions come sorted by file name and not in the order of writing. The name shown ends
    // at the first dot, so "two.dots.nimbora" is asked as "two", and ".nimbora" has an empty name.
    EXPECT_EQ(prompts_.texts(),
              (QStringList{watchQuestionOf(QString()), watchQuestionOf(QStringLiteral("Holiday")),
                           watchQuestionOf(QStringLiteral("two"))}));
    // value() gives a default request if there is none, so the checks below fail instead of
    // reading past the end.
    const MessageRequest& question = prompts_.messages().value(0);
    EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(question.parent, nullptr);
    EXPECT_FALSE(QPixmap(question.iconPicture).isNull()) << question.iconPicture.toStdString();
}

// Runs through the forms a link file can take. Each ends in one of three ways: a question, a
// refusal that the user sees and the log records, or a skip that only the log mentions.
TEST_F(DownloadsWatcherTest, OnlyPortalShareLinksAreAskedOthersAreRefusedOrSkipped) {
    enum class Outcome { Asked, Refused, Skipped };
    const QString portal = watchPortal();
    const QString send = QStringLiteral("/send/") + kWatchBlock;
    // The genuine two lines followed by a megabyte of other bytes: what comes after the link
    // doesn't matter.
    QByteArray bigGenuine = watchPortalLinkFile();
    bigGenuine.append(QByteArray(1 << 20, 'x'));
    // The opposite case: the first line itself runs on for a megabyte and no second line follows,
    // so there is no key.
    QByteArray bigLine = (portal + send).toUtf8();
    bigLine.append(QByteArray(1 << 20, 'a'));
    // Lies outside the watched folder and holds a genuine link, so the skip of the symbolic link
    // can only be due to its being a link.
    const QString target = QString::fromStdString((root_.path() / "target.nimbora").string());
    {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(watchPortalLinkFile()) > 0);
    }

    // In a URL, what stands before an "@" is user info, so a portal name placed there doesn't make
    // the portal the host; the refusal must name the host behind it. The bad keys are each off by
    // one digit: one has 63, the other has 64 of which the last isn't hex.
    const struct {
        const char* name;
        QByteArray content;  // empty with `linkTo`: a symbolic link
        Outcome outcome;
        QString shownHost;  // of a refused one
        QString linkTo;
    } cases[] = {
        {"genuine", watchPortalLinkFile(), Outcome::Asked, {}, {}},
        {"crlf", watchPortalLinkFile("\r\n"), Outcome::Asked, {}, {}},
        {"megabyte after the link", bigGenuine, Outcome::Asked, {}, {}},
        {"other host", watchLinkFile("evil.example" + send, kWatchKey), Outcome::Refused, "evil.example", {}},
        {"portal as user info",
         watchLinkFile(portal + "@evil.example" + send, kWatchKey),
         Outcome::Refused,
         "evil.example",
         {}},
        {"user info", watchLinkFile("someone@" + portal + send, kWatchKey), Outcome::Refused, portal, {}},
        {"empty user info", watchLinkFile("@" + portal + send, kWatchKey), Outcome::Refused, portal, {}},
        {"other port",
         watchLinkFile(portal + ":8443" + send, kWatchKey),
         Outcome::Refused,
         portal + ":8443",
         {}},
        {"short key", watchLinkFile(portal + send, kWatchKey.left(63)), Outcome::Refused, portal, {}},
        {"key not hex", watchLinkFile(portal + send, kWatchKey.left(63) + "g"), Outcome::Refused, portal, {}},
        {"one line", (portal + send + "/" + kWatchKey).toUtf8(), Outcome::Refused, portal, {}},
        {"empty", QByteArray(), Outcome::Refused, QString(), {}},
        {"megabyte line", bigLine, Outcome::Refused, portal, {}},
        {"symbolic link", QByteArray(), Outcome::Skipped, {}, target},
    };
    // Records the folder while it is empty, so the file of each case below is new to its scan.
    watcher_.scanDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString fileName = QString::fromLatin1(c.name) + QStringLiteral(".nimbora");
        // Made anew for each case, so the counts of log lines below belong to this file alone.
        const WatchLog log;
        // The files of earlier cases stay in the folder. Looking only at boxes past this mark also
        // shows that none of them is asked or refused again.
        const qsizetype before = prompts_.messages().size();
        if (c.linkTo.isEmpty()) {
            put(fileName, c.content);
        } else {
            ASSERT_TRUE(QFile::link(c.linkTo, folder_ + QLatin1Char('/') + fileName));
        }
        // A skipped file opens no box, and an answer scripted for it would be left over for the
        // next case.
        if (c.outcome != Outcome::Skipped) {
            prompts_.answer(c.outcome == Outcome::Asked ? QMessageBox::No : QMessageBox::Ok);
        }
        watcher_.scanDirectory();

        const QList<MessageRequest> boxes = prompts_.messages().mid(before);
        switch (c.outcome) {
            case Outcome::Asked:
                ASSERT_EQ(boxes.size(), 1);
                EXPECT_EQ(boxes[0].text, watchQuestionOf(QString::fromLatin1(c.name)));
                EXPECT_TRUE(log.linesWith(QStringLiteral("refusing")).isEmpty());
                break;
            case Outcome::Refused: {
                ASSERT_EQ(boxes.size(), 1);
                // The name and the host may stand in either part of the box, so both parts are
                // searched together.
                const QString shown = boxes[0].text + QLatin1Char('\n') + boxes[0].informativeText;
                EXPECT_TRUE(shown.contains(fileName)) << shown.toStdString();
                if (!c.shownHost.isEmpty()) {
                    EXPECT_TRUE(shown.contains(c.shownHost)) << shown.toStdString();
                }
                const QStringList refusals = log.linesWith(QStringLiteral("refusing"));
                ASSERT_EQ(refusals.size(), 1);
                EXPECT_TRUE(refusals[0].contains(fileName)) << refusals[0].toStdString();
                EXPECT_TRUE(refusals[0].contains(c.shownHost)) << refusals[0].toStdString();
                break;
            }
            case Outcome::Skipped:
                EXPECT_TRUE(boxes.isEmpty());
                // A skip is silent for the user but still leaves one line that names the file.
                EXPECT_EQ(log.linesWith(fileName).size(), 1);
                break;
        }
        // Holds for each outcome: the first 16 digits of the key are enough to fail, so a
        // shortened key in the log is caught too.
        for (const QString& line : log.lines()) {
            EXPECT_FALSE(line.contains(kWatchKey.left(16))) << line.toStdString();
        }
    }
    EXPECT_EQ(core_.callCount(QStringLiteral("addSentFilesystem")), 0);
    EXPECT_EQ(windows_.count(), 0);
}

// The receiver listens on the socket path that the watcher's context also holds, so a Yes travels
// the whole way from the question to the core.
TEST_F(DownloadsWatcherTest, YesShowsTheDownloadsPageAndSendsTheLinkThroughTheChannelNoDoesNothing) {
    MessengerReceiver receiver(CommandContext{&core_, socketPath_});
    ASSERT_TRUE(test::startListening(receiver));
    watcher_.scanDirectory();
    // Block and key are swapped, so the declined link differs from the wanted one and the core's
    // record tells which was sent.
    put(QStringLiteral("declined.nimbora"), watchLinkFile(watchPortal() + "/send/" + kWatchKey, kWatchBlock));
    put(QStringLiteral("wanted.nimbora"), watchPortalLinkFile());
    // The answers follow the order of the questions, which is by name: "declined" gets the No and
    // "wanted" the Yes.
    prompts_.answer(QMessageBox::No);
    prompts_.answer(QMessageBox::Yes);
    watcher_.scanDirectory();

    ASSERT_TRUE(core_.waitForCalls(QStringLiteral("addSentFilesystem"), 1));
    ASSERT_TRUE(commandsEnded());  // a command sent on No would have arrived too
    const QString link = QStringLiteral("http://") + watchPortal() + "/send/" + kWatchBlock + ":" + kWatchKey;
    // The expected call is built as a Call too, so both sides are put into text by the same code.
    // The second argument is an empty text.
    const FakeCore::Call added{QStringLiteral("addSentFilesystem"), {link, QString()}};
    EXPECT_EQ(core_.callTexts(QStringLiteral("addSentFilesystem")), QStringList{added.text()});
    // One showing for two questions: the No must not bring up the window.
    ASSERT_EQ(windows_.count(), 1);
    EXPECT_EQ(windows_.at(0).at(0).toInt(), NimboraConstants::TabDownloads);
}

// Covers scans that start while a question is still open, both by a direct call and by the timer.
// They must not ask, and they must not mark the new file as known either, or it would never be
// asked.
TEST_F(DownloadsWatcherTest, ScansWhileAQuestionIsOpenAskNothingAndTheFileArrivedMeanwhileIsAskedNext) {
    watcher_.scanDirectory();
    // Started after the first scan, with a 10 ms interval. The timer can't fire before this thread
    // handles events again, so a and b are both in place when the next scan comes.
    watcher_.startWatching();
    put(QStringLiteral("a.nimbora"), watchPortalLinkFile());
    put(QStringLiteral("b.nimbora"), watchPortalLinkFile());
    // Runs inside the first question, the one for a. The 100 ms leave room for several timer scans
    // on top of the direct one.
    prompts_.whileOpen = [this] {
        put(QStringLiteral("during.nimbora"), watchPortalLinkFile());
        watcher_.scanDirectory();
        QTest::qWait(100);  // the watcher's timer fires meanwhile, as under a modal box
    };
    for (int i = 0; i < 3; ++i) prompts_.answer(QMessageBox::No);

    // Handling events is what lets the timer fire; the test itself calls no further scan from here
    // on.
    EXPECT_TRUE(test::waitUntil(
        [this] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return prompts_.messages().size() >= 3;
        },
        10s));
    // The scan that asked about a goes on with b, and a later scan finds "during". A scan let in
    // by the open box would have changed this order.
    EXPECT_EQ(prompts_.texts(),
              (QStringList{watchQuestionOf(QStringLiteral("a")), watchQuestionOf(QStringLiteral("b")),
                           watchQuestionOf(QStringLiteral("during"))}));
}

}  // namespace
}  // namespace nimbora
