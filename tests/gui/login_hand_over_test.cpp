// What a login changes in the tray controller: the first successful login of a run starts the
// command channel's commands, the watchers, the resumed cloudifies and the folder activation once,
// whatever logins follow; each one rebuilds the menus and may open the main window and the
// getting-started dialog. Also the drive offers and the progress that reach the tray's parts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QThreadPool>

#include "gui/shell/CloudifyProgress.h"
#include "gui/shell/DriveOffers.h"
#include "gui/shell/ExternalDriveHandler.h"
#include "gui/shell/GuiSettings.h"
#include "tests/gui/support/TrayHarness.h"
#include "tests/support/core/TempDir.h"

namespace nimbora {
namespace {

using test::FakeCore;
using test::TempDir;
using test::TrayHarness;

QString key(const char* name) {
    return QString::fromLatin1(name);
}

// Waits until the pool's commands have ended and the events they caused were handled.
void settle() {
    // The order matters: commands on pool threads leave events for this thread, and handling
    // events first would miss those. It is a single round, so pool work started by the handled
    // events is not waited for.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

// Goes through login, failed login and login again, with one cloudify from each source: a command
// that waited, an entry to resume and a command sent later. Work started twice would show as an
// extra call, window or message in the counts at the end.
TEST(LoginHandOverTest, ALaterLoginStartsNothingTwice) {
    TrayHarness harness;
    const TempDir drives("drives");
    const QString waiting = QString::fromStdString((drives / "waiting").string());
    const QString resumed = QString::fromStdString((drives / "resumed").string());
    const QString later = QString::fromStdString((drives / "later").string());
    // The two drive folders are created on disk; the three cloudify paths are not.
    QDir().mkpath(QString::fromStdString((drives / "stick").string()));
    QDir().mkpath(QString::fromStdString((drives / "card").string()));
    // The settings must be in the store before the login, which is when they are read. Without
    // this one a drive would not be offered.
    GuiSettings::writeInt(key(NimboraConstants::kDetectExternal), 1);
    // A resumed entry is a letter and the path with nothing between them; "i" leads to the same
    // "-cloudify" call as the command does.
    GuiSettings::writeArray(key(NimboraConstants::kResumeArray), key(NimboraConstants::kResumeEntry),
                            {QStringLiteral("i") + resumed});
    harness.start();
    // A command sent before the login waits for it.
    ASSERT_TRUE(harness.sendCommand(QStringLiteral("-cloudify"), waiting));
    // Gives the command the chance to run. Without this the count of 0 would prove nothing, as the
    // command might simply not have got there yet.
    settle();
    EXPECT_EQ(harness.core.callCount(QStringLiteral("cloudifying")), 0);

    harness.loginSucceeds();
    // The two are the command that waited and the resumed entry, both set free by the first login.
    ASSERT_TRUE(harness.core.waitForCalls(QStringLiteral("cloudifying"), 2));
    // One drive is reported after the first login and another after the second. If the second
    // login connected the drive offers again, the later drive would be offered twice and three
    // windows would be open.
    emit harness.core.externalDriveDetectedEvent(QString::fromStdString((drives / "stick").string()));
    // A failed login takes the logged-in state back, so the next success is a real change and not
    // a repetition of the same state.
    harness.loginFails();
    EXPECT_FALSE(harness.tray().loggedIn());
    harness.loginSucceeds();
    EXPECT_TRUE(harness.tray().loggedIn());
    ASSERT_TRUE(harness.sendCommand(QStringLiteral("-cloudify"), later));
    emit harness.core.externalDriveDetectedEvent(QString::fromStdString((drives / "card").string()));
    ASSERT_TRUE(harness.core.waitForCalls(QStringLiteral("cloudifying"), 3));
    // The wait above ends at the third call. Settling afterwards lets a surplus fourth one arrive,
    // which the full list below would then show.
    settle();

    QStringList cloudified = harness.core.callTexts(QStringLiteral("cloudifying"));
    // Commands run on pool threads and may finish in any order. Sorted, the paths come as later,
    // resumed, waiting, which is the order written below.
    cloudified.sort();
    EXPECT_EQ(cloudified, (QStringList{QStringLiteral("cloudifying(%1, -cloudify)").arg(later),
                                       QStringLiteral("cloudifying(%1, -cloudify)").arg(resumed),
                                       QStringLiteral("cloudifying(%1, -cloudify)").arg(waiting)}));
    EXPECT_EQ(harness.tray().driveOffers().openWindows().size(), 2);
    EXPECT_EQ(harness.recording.log.count(QStringLiteral("downloads.startWatching")), 1);
    // One message for two successful logins: the welcome belongs to the first login of a store.
    ASSERT_EQ(harness.icon.messages().size(), 1);
    EXPECT_EQ(harness.icon.messages()[0].title, QStringLiteral("Welcome to Nimbora"));
    EXPECT_EQ(harness.icon.messages()[0].text,
              QStringLiteral("Click on the Nimbora icon on the taskbar to get started!"));
    EXPECT_EQ(harness.icon.messages()[0].msecs, 50000);
    // The tooltip is built anew at each login; if it were added to, the phrase would occur twice.
    EXPECT_EQ(harness.icon.toolTip().count(QStringLiteral("Logged in as: ")), 1);
    EXPECT_TRUE(harness.icon.toolTip().startsWith(QStringLiteral("Logged in as: ") + FakeCore::kEmail +
                                                  QStringLiteral("\nNimboraUI:")));
    EXPECT_EQ(harness.recording.log.count(QStringLiteral("framework.create")), 1);
    EXPECT_EQ(harness.recording.log.count(QStringLiteral("gettingStarted.create")), 1);
    // Unlike the counts of 1 above, this one follows the logins: two succeeded, so the login
    // window is closed twice.
    EXPECT_EQ(harness.recording.log.count(QStringLiteral("login.closeWindow")), 2);
    EXPECT_TRUE(GuiSettings::readsOne(key(NimboraConstants::kAlreadyRan)));
}

// The settings the login reads: the start at login, the folder activation, the getting-started
// dialog, the welcome of a store that has seen a login.
TEST(LoginHandOverTest, SettingsReadAtTheLogin) {
    // The same folder is put on the deactivated list and looked for among the mount calls, so the
    // rows show what the list does to it.
    const QString deactivatedUuid = FakeCore::sampleUuid(0);
    const struct {
        const char* name;
        // An empty optional leaves the key absent, which is not the same as storing 0. A 1 here
        // marks a start at login and keeps the main window closed.
        std::optional<int> isStartUp;
        // Absent counts as on: the first two rows leave it out and the folder is mounted.
        std::optional<int> folderActivation;
        std::optional<int> dontShowGettingStarted;
        bool alreadyRan;
        QStringList deactivated;
        bool mainWindow;
        // Whether the one folder looked for gets a mount call. "activation off" mounts nothing
        // because of the setting, "left unmounted" skips the folder because it is on the list.
        bool mounts;
        // With activation on, the list is used up at the login and emptied; with activation off it
        // is kept for a later run.
        bool deactivatedKept;
        bool gettingStarted;
    } rows[] = {
        {"first run", {}, {}, {}, false, {}, true, true, false, true},
        {"started at login", 1, {}, 1, true, {}, false, true, false, false},
        {"activation off", 0, 0, 0, true, {deactivatedUuid}, true, false, true, true},
        {"left unmounted", {}, 1, 1, true, {deactivatedUuid}, true, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TrayHarness harness;
        // Writes nothing for an empty optional, so the reader's own default is what gets tested.
        const auto store = [](const char* name, std::optional<int> value) {
            if (value) GuiSettings::writeInt(key(name), *value);
        };
        // All settings go in before start(), since the login below reads them.
        store(NimboraConstants::kIsStartUp, row.isStartUp);
        store(NimboraConstants::kFolderActivation, row.folderActivation);
        store(NimboraConstants::kDontShowGettingStarted, row.dontShowGettingStarted);
        if (row.alreadyRan) GuiSettings::writeInt(key(NimboraConstants::kAlreadyRan), 1);
        if (!row.deactivated.isEmpty()) {
            GuiSettings::writeArray(key(NimboraConstants::kDeactivatedArray),
                                    key(NimboraConstants::kDeactivatedEntry), row.deactivated);
        }
        harness.start();
        harness.loginSucceeds();
        settle();
        EXPECT_EQ(harness.recording.log.contains(QStringLiteral("framework.create")), row.mainWindow);
        EXPECT_EQ(harness.recording.log.contains(QStringLiteral("gettingStarted.create")),
                  row.gettingStarted);
        // Searches for one folder's call instead of counting calls, because other folders may be
        // mounted in the same login.
        EXPECT_EQ(harness.core.callTexts(QStringLiteral("mount"))
                      .contains(QStringLiteral("mount(%1)").arg(FakeCore::sampleUuid(0))),
                  row.mounts);
        // Rows that store no list expect it to be empty here as well.
        EXPECT_EQ(GuiSettings::readArray(key(NimboraConstants::kDeactivatedArray),
                                         key(NimboraConstants::kDeactivatedEntry))
                      .isEmpty(),
                  !row.deactivatedKept);
        // The welcome depends on the mark of an earlier login alone: the first row gets one
        // message, the other three none.
        EXPECT_EQ(harness.icon.messages().size(), row.alreadyRan ? 0 : 1);
    }
}

// Takes the other way to a drive offer: a command through the channel instead of the core's event.
// The path is a folder that exists.
TEST(LoginHandOverTest, ExternalDriveCommandThroughTheChannelIsOffered) {
    TrayHarness harness;
    const TempDir drive("stick");
    const QString path = QString::fromStdString(drive.path().string());
    GuiSettings::writeInt(key(NimboraConstants::kDetectExternal), 1);
    harness.start();
    harness.loginSucceeds();
    ASSERT_TRUE(harness.sendCommand(QStringLiteral("-externalDrive"), path));
    // The command is handled after sendCommand() has returned, so events are processed until the
    // window is there. A direct check would come too early.
    ASSERT_TRUE(
        TrayHarness::processUntil([&] { return harness.tray().driveOffers().openWindows().size() == 1; }));
    ExternalDriveHandler* const window = harness.tray().driveOffers().openWindows().first();
    EXPECT_TRUE(window->isVisible());
    // An offer is a question: nothing is cloudified until the user answers it.
    EXPECT_EQ(harness.core.callCount(QStringLiteral("cloudifying")), 0);
}

// Follows one progress event from the core's thread to the main window and checks both what it
// carries and that it brings the hidden window up.
TEST(LoginHandOverTest, CoreProgressReachesTheMainWindow) {
    TrayHarness harness;
    // These two settings keep the login from opening the main window and the getting-started
    // dialog, so the window's state below comes from this test's own steps.
    GuiSettings::writeInt(key(NimboraConstants::kIsStartUp), 1);
    GuiSettings::writeInt(key(NimboraConstants::kDontShowGettingStarted), 1);
    NimboraUI& tray = harness.start();
    harness.loginSucceeds();
    // Opens the main window first so that there is one to hide; being visible at the end can then
    // be due to the progress alone.
    tray.onShowNimboraAction();
    tray.framework()->window()->hide();
    const CoreApi::CoreStateCallBackArguments arguments{
        {QStringLiteral("uuid"), FakeCore::sampleUuid(3)},
        {QStringLiteral("startPath"), QStringLiteral("/home/user/Photos 2026")}};
    // Emitted from another thread, so the event reaches the tray through this thread's event loop,
    // which processUntil() runs.
    harness.core.emitFromOtherThread(
        [&](FakeCore& core) { emit core.cloudifyStateChange(CoreApi::CloudifyStarting, arguments); });
    ASSERT_TRUE(
        TrayHarness::processUntil([&] { return !harness.recording.framework->progress().isEmpty(); }));
    // CloudifyStarting arrives as Started, and the path is the one sent as startPath.
    const NimboraConstants::ProgressInfo info = harness.recording.framework->progress().first();
    EXPECT_EQ(info.uuid, FakeCore::sampleUuid(3));
    EXPECT_EQ(info.type, NimboraConstants::ProgressInfo::Started);
    EXPECT_EQ(info.path, QStringLiteral("/home/user/Photos 2026"));
    // A started cloudify shows the main window.
    EXPECT_TRUE(tray.framework()->window()->isVisible());
}

}  // namespace
}  // namespace nimbora
