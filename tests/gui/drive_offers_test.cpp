// The offer of a new drive against a real command channel and a fake core: which paths and
// settings open a window, what the window says, and that each window's "Yes!" cloudifies the
// drive it names, once.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/DriveOffers.h"
#include "gui/shell/ExternalDriveHandler.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/MessengerReceiver.h"
#include "gui/shell/NimboraConstants.h"
#include "tests/gui/support/ChannelListening.h"
#include "tests/gui/support/FakeCore.h"
#include "tests/support/core/TempDir.h"
#include "tests/support/core/ThreadTestHelpers.h"
#include "tests/support/service/LogCapture.h"

namespace nimbora {
namespace {

using test::FakeCore;
using Call = FakeCore::Call;

// One key for the fixture and the tests, so that the entry SetUp writes is the one the cases
// change and TearDown removes.
const QString kDriveOfferSetting = QString::fromLatin1(NimboraConstants::kDetectExternal);

// QString::fromStdString reads the path's bytes as UTF-8.
QString offerFolderText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// The label is found by its object name, so the window must have a child named explainLabel.
QString offerQuestion(const ExternalDriveHandler& window) {
    return window.findChild<QLabel*>(QStringLiteral("explainLabel"))->text();
}

class DriveOffersTest : public ::testing::Test {
  protected:
    // The receiver has to listen before a window is answered, since a command reaches the core
    // through the socket. If the assertion fails, GoogleTest skips the test body but still runs
    // TearDown.
    void SetUp() override {
        ASSERT_TRUE(test::startListening(receiver_));
        GuiSettings::writeInt(kDriveOfferSetting, 1);
    }
    void TearDown() override {
        // Held calls go first: a pool thread blocked in the fake would keep waitForDone, which has
        // no time limit here, from returning. That wait in turn has to end before the members are
        // destroyed, because a running command still uses core_.
        core_.releaseAll();
        QThreadPool::globalInstance()->waitForDone();
        GuiSettings::remove(kDriveOfferSetting);
    }

    // A folder of the drive folder, made now.
    QString drive(const std::string& name) {
        // Makes the missing parents as well and accepts a folder that is already there.
        std::filesystem::create_directories(folder_ / "media" / name);
        return offerFolderText(folder_ / "media" / name);
    }

    // Until every command started has reached the core: the channel's receiver lives on this
    // thread, so its events are processed meanwhile.
    bool waitForIdleCommands() {
        return test::waitUntil(
            [] {
                // At most about 5 ms of events a round, so that the thread count is looked at
                // often.
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                // Read after this round's events, so the receiver has had its turn before the pool
                // is judged idle.
                return QThreadPool::globalInstance()->activeThreadCount() == 0;
            },
            std::chrono::seconds(30));
    }

    // Members are destroyed in reverse order. The fake core comes first here so that it goes last:
    // receiver_ and offers_ both hold its address.
    FakeCore core_;
    test::TempDir folder_{"drive-offers"};
    // Built from folder_ and read by the two members below, so it has to stay between them;
    // initialisers run in the order of declaration.
    const QString socketPath_ = offerFolderText(folder_ / "run" / "command");
    MessengerReceiver receiver_{CommandContext{&core_, socketPath_}};
    DriveOffers offers_{CommandContext{&core_, socketPath_}};
};

// One DriveOffers serves all the cases, so a window left open would be counted in the next one. No
// window is answered with "Yes!", which is why the core's record has to be empty at the end.
TEST_F(DriveOffersTest, OnlyAnExistingFolderByAnAbsolutePathIsOffered) {
    const QString stick = drive("STICK");
    // Rich text would read this folder name as a bold tag and an ampersand entity. The question
    // has to show it letter for letter, and the check for Qt::PlainText below guards the same
    // thing.
    const QString html = drive("<b>&amp;");
    // This folder exists and is refused all the same. On the channel a tab stands between the
    // command word and its argument.
    const QString tab = drive("with\ttab");
    // Something that exists but is no folder, so a check for existence alone would not pass.
    test::writeFile(folder_ / "media" / "file", "x");
    // The path with a slash at its end has to give the name STICK, not an empty one. The one with
    // the run of parent steps starts at a real folder and climbs back to the root, if the
    // temporary folder lies no deeper than the steps go, so it is refused like the plain slash.
    const struct {
        QString path;
        std::optional<QString> question;  // nullopt: no window, one log line
    } cases[] = {
        {stick, QStringLiteral("Would you like to make STICK zededuvi?")},
        {stick + QStringLiteral("/"), QStringLiteral("Would you like to make STICK zededuvi?")},
        {html, QStringLiteral("Would you like to make <b>&amp; zededuvi?")},
        {QStringLiteral("/"), std::nullopt},
        {QStringLiteral("\\"), std::nullopt},
        {QStringLiteral("C:\\"), std::nullopt},
        {stick + QStringLiteral("/../../../../../../../../../../.."), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("media/STICK"), std::nullopt},
        {offerFolderText(folder_ / "media" / "absent"), std::nullopt},
        {offerFolderText(folder_ / "media" / "file"), std::nullopt},
        {tab, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // A new capture for each case, begun before the event, so the lines counted below belong
        // to this path alone.
        const test::LogCapture log;
        offers_.onExternalDriveDetectedEvent(c.path);
        const QList<ExternalDriveHandler*> windows = offers_.openWindows();
        if (!c.question) {
            EXPECT_TRUE(windows.isEmpty());
            EXPECT_EQ(log.lines().size(), 1u);
            continue;
        }
        // Fatal, because front() must not be called on an empty list.
        ASSERT_EQ(windows.size(), 1);
        ExternalDriveHandler* const window = windows.front();
        EXPECT_EQ(offerQuestion(*window), *c.question);
        EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("explainLabel"))->textFormat(), Qt::PlainText);
        EXPECT_EQ(window->windowTitle(), QStringLiteral("External Drive Detected"));
        EXPECT_TRUE(window->isWindow());
        // Takes the window out of openWindows() without an answer, which the next case's count
        // relies on.
        window->close();
    }
    // Waiting before the record is read gives a command sent by mistake the time to show up in it.
    EXPECT_TRUE(waitForIdleCommands());
    EXPECT_EQ(core_.calls(), QList<Call>{});
}

// Any value but 1 means no offer: an absent entry, 0, 2 and a text that is no number.
TEST_F(DriveOffersTest, OffersOnlyWhileDetectExternalReadsOne) {
    const QString stick = drive("STICK");
    const struct {
        std::optional<QVariant> stored;  // nullopt: absent
        bool offered;
    } cases[] = {
        {std::nullopt, false}, {QVariant(0), false},
        {QVariant(2), false},  {QVariant(QStringLiteral("yes")), false},
        {QVariant(1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored->toString().toStdString() : "absent");
        // SetUp or the case before has left a value here; without the removal the absent case
        // would read that one.
        GuiSettings::remove(kDriveOfferSetting);
        // Numbers are stored as text too, so the last case also shows that a stored "1" reads as
        // the number 1.
        if (c.stored) GuiSettings::writeText(kDriveOfferSetting, c.stored->toString());
        offers_.onExternalDriveDetectedEvent(stick);
        const QList<ExternalDriveHandler*> windows = offers_.openWindows();
        EXPECT_EQ(windows.size(), c.offered ? 1 : 0);
        // The loop runs over a list held here, so closing a window does not disturb it.
        for (ExternalDriveHandler* window : windows) window->close();
    }
}

// Two offers are open at once. Answering the older one must send its own path and not the one that
// was detected last.
TEST_F(DriveOffersTest, EachWindowCloudifiesItsOwnDriveOnce) {
    const QString older = drive("older stick");
    const QString newer = drive("newer stick");
    offers_.onExternalDriveDetectedEvent(older);
    offers_.onExternalDriveDetectedEvent(newer);
    const QList<ExternalDriveHandler*> windows = offers_.openWindows();
    ASSERT_EQ(windows.size(), 2);
    // Windows are listed in the order in which their drives were detected; the answers below go by
    // these positions.
    EXPECT_EQ(windows[0]->drivePath(), older);
    EXPECT_EQ(windows[1]->drivePath(), newer);

    // "Yes!" in the older window first, twice before it is gone.
    windows[0]->findChild<QPushButton*>(QStringLiteral("yesButton"))->click();
    // The slot is called directly, since the click has already closed the window. No events are
    // processed in between, so the window must outlive its own click for this pointer to be good.
    windows[0]->onYesButtonClicked();
    // The older drive's call has to be in before the newer window is answered. Otherwise two
    // commands could be under way together, and their order in the exact list below would not be
    // fixed.
    ASSERT_TRUE(core_.waitForCalls(QStringLiteral("cloudifying"), 1));
    windows[1]->findChild<QPushButton*>(QStringLiteral("yesButton"))->click();
    ASSERT_TRUE(core_.waitForCalls(QStringLiteral("cloudifying"), 2));
    // Once the pool is idle, a second call for the older drive would have arrived and made the
    // list three long.
    ASSERT_TRUE(waitForIdleCommands());
    EXPECT_EQ(core_.callTexts(), (QStringList{Call{"cloudifying", {older, "-cloudify"}}.text(),
                                              Call{"cloudifying", {newer, "-cloudify"}}.text()}));
    EXPECT_TRUE(offers_.openWindows().isEmpty());
}

// The check box works apart from the answer: ticking it sets the setting to 0 whichever way the
// window ends, and taking the tick away does not bring the 1 back.
TEST_F(DriveOffersTest, AnswersAndTheCheckBox) {
    const QString stick = drive("STICK");
    enum class Answer { Yes, No, CloseWindow };
    const struct {
        const char* name;
        std::vector<bool> ticks;  // the check box's states, in order, before the answer
        Answer answer;
        bool cloudified;
        std::optional<int> detectExternal;  // afterwards; nullopt: still 1
    } cases[] = {
        {"yes", {}, Answer::Yes, true, std::nullopt},
        {"no", {}, Answer::No, false, std::nullopt},
        {"closed", {}, Answer::CloseWindow, false, std::nullopt},
        {"ticked, yes", {true}, Answer::Yes, true, 0},
        {"ticked, no", {true}, Answer::No, false, 0},
        {"ticked and unticked", {true, false}, Answer::CloseWindow, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case with a tick leaves 0 behind, and with 0 the next case would get no window.
        GuiSettings::writeInt(kDriveOfferSetting, 1);
        core_.clearCalls();
        offers_.onExternalDriveDetectedEvent(stick);
        ASSERT_EQ(offers_.openWindows().size(), 1);
        ExternalDriveHandler* const window = offers_.openWindows().front();
        // The spies are attached before any input, as a spy counts just what is emitted after it
        // was made.
        QSignalSpy confirms(window, &ExternalDriveHandler::confirm);
        QSignalSpy denials(window, &ExternalDriveHandler::deny);
        for (const bool tick : c.ticks) {
            // setChecked signals a change of state only, so the pair true, false makes two changes
            // on an unticked box.
            window->findChild<QCheckBox*>(QStringLiteral("prefShowCheckBox"))->setChecked(tick);
        }
        switch (c.answer) {
            case Answer::Yes:
                window->findChild<QPushButton*>(QStringLiteral("yesButton"))->click();
                break;
            case Answer::No:
                window->findChild<QPushButton*>(QStringLiteral("noButton"))->click();
                break;
            case Answer::CloseWindow:
                window->close();
                break;
        }
        EXPECT_EQ(confirms.count(), c.answer == Answer::Yes ? 1 : 0);
        EXPECT_EQ(denials.count(), c.answer == Answer::No ? 1 : 0);
        EXPECT_TRUE(offers_.openWindows().isEmpty());
        // The call is waited for by name first, because a pool that has not yet started the
        // command looks idle too.
        if (c.cloudified) {
            EXPECT_TRUE(core_.waitForCalls(QStringLiteral("cloudifying"), 1));
        }
        ASSERT_TRUE(waitForIdleCommands());
        const QStringList expected =
            c.cloudified ? QStringList{Call{"cloudifying", {stick, "-cloudify"}}.text()} : QStringList{};
        // The exact list also covers the cases that must send nothing: for them it has to be
        // empty.
        EXPECT_EQ(core_.callTexts(), expected);
        EXPECT_EQ(GuiSettings::readInt(kDriveOfferSetting), c.detectExternal.value_or(1));
    }
}

// These cases need no channel, core or setting, just the window. The root has no last component,
// so its question keeps two spaces where the name would be, and a window without a path asks the
// same.
TEST(ExternalDriveHandlerTest, TheQuestionNamesTheLastComponent) {
    const struct {
        QString path;
        QString question;
    } cases[] = {
        {QStringLiteral("/"), QStringLiteral("Would you like to make  zededuvi?")},
        {QStringLiteral("/run/media/user/Ünïcödé ✓"),
         QStringLiteral("Would you like to make Ünïcödé ✓ zededuvi?")},
        {QStringLiteral("/mnt/back\\slash/"), QStringLiteral("Would you like to make back\\slash zededuvi?")},
        {QStringLiteral("/media/user/Samsung USB Drive 64GB"),
         QStringLiteral("Would you like to make Samsung USB Drive 64GB zededuvi?")},
    };
    ExternalDriveHandler fresh;
    EXPECT_EQ(offerQuestion(fresh), QStringLiteral("Would you like to make  zededuvi?"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        ExternalDriveHandler window;
        window.setDrivePath(c.path);
        EXPECT_EQ(offerQuestion(window), c.question);
        EXPECT_EQ(window.drivePath(), c.path);
    }
    // A name too long for the label is shortened in its middle, never cut at its end.
    ExternalDriveHandler window;
    // 300 letters and then END: shortening at the end would lose the END, while shortening in the
    // middle keeps it behind the ellipsis, U+2026.
    window.setDrivePath(QStringLiteral("/media/user/") + QString(300, QLatin1Char('x')) +
                        QStringLiteral("END"));
    const QString question = offerQuestion(window);
    EXPECT_TRUE(question.contains(QChar(0x2026)));
    EXPECT_TRUE(question.endsWith(QStringLiteral("END zededuvi?")));
}

}  // namespace
}  // namespace nimbora
