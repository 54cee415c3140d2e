// The tray controller: its menus logged out and in, the update action, the window actions, the
// pages and web pages its menus open, the tray icon's picture and click, the cache size and
// version handed to the core, and the quit that it hands over.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "gui/shell/BuildVersion.h"
#include "gui/shell/CloudifyEvent.h"
#include "gui/shell/CloudifyProgress.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/TrayMenus.h"
#include "tests/gui/support/TrayHarness.h"

namespace nimbora {
namespace {

using test::FakeCore;
using test::TrayHarness;

// In these lists "-" stands for a separator and a ">" at the end for an entry with a submenu, as
// "&Create New...>" has. The "&" marks the mnemonic and is part of the compared text.
const QStringList kLoggedOutTray = {"&Login to Nimbora", "-", "&About Nimbora...", "&Exit Nimbora"};
const QStringList kLoggedInTray = {"&Give a Friend Nimbora",
                                   "-",
                                   "&Show Nimbora",
                                   "&Access Nimbora on the Web",
                                   "-",
                                   "&Find in Nimbora",
                                   "&Get Help",
                                   "-",
                                   "&About Nimbora...",
                                   "&Exit Nimbora"};

// Finds a menu of the bar by its exact title, the "&" included, and gives nullptr if the bar has
// none. The bar is read anew on each call, because a login changes its menus.
QMenu* barMenu(TrayHarness& harness, const QString& title) {
    for (QAction* action : harness.tray().menus().menuBar()->actions()) {
        if (action->text() == title) return action->menu();
    }
    return nullptr;
}

TEST(TrayMenusTest, LoggedOutThenLoggedIn) {
    TrayHarness harness;
    harness.start();
    EXPECT_EQ(harness.trayMenu(), kLoggedOutTray);
    EXPECT_EQ(harness.menuBar(), QStringList{"&Login"});
    EXPECT_EQ(TrayHarness::entries(*barMenu(harness, "&Login")),
              (QStringList{"&Login to Nimbora", "-", "&Register a new Account", "-", "&About Nimbora..."}));

    harness.loginSucceeds();
    EXPECT_EQ(harness.trayMenu(), kLoggedInTray);
    EXPECT_EQ(harness.menuBar(), (QStringList{"&File", "&Window", "&Web", "&Help"}));
    const struct {
        const char* menu;
        QStringList entries;
    } menus[] = {
        {"&File",
         {"&Upload an Existing Folder", "&Add a Shared Folder", "-", "&Create New...>", "-",
          "&Find in Nimbora"}},
        {"&Window",
         {"&Minimize", "&Zoom", "-", "&Refresh View", "-", "&Select Next Tab", "&Select Previous Tab",
          "&Select a Tab>"}},
        {"&Web", {"&Open Web Portal", "-", "&Go to Nimbora Website", "&Invite Friends to Nimbora!"}},
        {"&Help",
         {"&Getting Started with Nimbora!", "-", "&Report an Issue", "&Frequently Asked Questions (FAQs)",
          "-", "&About Nimbora..."}},
    };
    for (const auto& row : menus) {
        SCOPED_TRACE(row.menu);
        QMenu* const menu = barMenu(harness, row.menu);
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(TrayHarness::entries(*menu), row.entries);
    }
    // Actions are counted with their separators, so index 3 is "&Create New...": upload 0, shared
    // folder 1, separator 2.
    const QList<QAction*> file = barMenu(harness, "&File")->actions();
    EXPECT_EQ(TrayHarness::entries(*file[3]->menu()),
              (QStringList{"&New Zededuvi Folder", "&New Sync Folder", "&New Backup Folder"}));
    // Counted the same way, index 7 is "&Select a Tab": two entries, a separator, the refresh, a
    // separator and the two tab steps come before it.
    const QList<QAction*> window = barMenu(harness, "&Window")->actions();
    EXPECT_EQ(TrayHarness::entries(*window[7]->menu()),
              (QStringList{"&Add Tab", "&Send Tab", "&Manage Tab", "&Settings Tab"}));
}

TEST(TrayMenusTest, KeySequences) {
    TrayHarness harness;
    const TrayMenus& menus = harness.start().menus();
    // An empty QKeySequence() says that the action has no shortcut. New, Paste and Refresh are
    // Qt's standard keys, which differ by platform, while the others are fixed key texts.
    const struct {
        TrayMenus::BarAction action;
        QKeySequence keys;
    } rows[] = {
        {TrayMenus::UploadExisting, QKeySequence::New},
        {TrayMenus::AddSharedFolder, QKeySequence::Paste},
        {TrayMenus::NewZededuviFolder, QKeySequence(QStringLiteral("Ctrl+Shift+I"))},
        {TrayMenus::NewSyncFolder, QKeySequence(QStringLiteral("Ctrl+Shift+S"))},
        {TrayMenus::NewBackupFolder, QKeySequence(QStringLiteral("Ctrl+Shift+B"))},
        {TrayMenus::FindInBar, QKeySequence(QStringLiteral("Ctrl+F"))},
        {TrayMenus::Minimize, QKeySequence(QStringLiteral("Ctrl+M"))},
        {TrayMenus::Zoom, QKeySequence()},
        {TrayMenus::RefreshView, QKeySequence::Refresh},
        {TrayMenus::NextTab, QKeySequence(QStringLiteral("Ctrl+]"))},
        {TrayMenus::PreviousTab, QKeySequence(QStringLiteral("Ctrl+["))},
        {TrayMenus::OpenWebPortal, QKeySequence(QStringLiteral("F2"))},
        {TrayMenus::About, QKeySequence()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(menus.bar(row.action)->text().toStdString());
        EXPECT_EQ(menus.bar(row.action)->shortcut(), row.keys);
    }
}

TEST(TrayMenusTest, UpdateActionInsertedOnceAndGoneAfterALoginRebuild) {
    TrayHarness harness;
    harness.start();
    // The update entry goes after "About" with a separator of its own behind it, so "Exit" stays
    // last.
    const QStringList withUpdate = {"&Login to Nimbora", "-", "&About Nimbora...",
                                    "&Update Nimbora",   "-", "&Exit Nimbora"};
    harness.recording.updater->offer(QStringLiteral("1.2.3"));
    harness.recording.updater->offer(QStringLiteral("1.2.3"));
    EXPECT_EQ(harness.trayMenu(), withUpdate);
    EXPECT_EQ(harness.tray().menus().tray(TrayMenus::Update)->toolTip(),
              QStringLiteral("Update to Version 1.2.3"));

    // The login builds the tray menu again without the update entry; it comes back only with the
    // next offer, and its tool tip then names that offer's version.
    harness.loginSucceeds();
    EXPECT_EQ(harness.trayMenu(), kLoggedInTray);
    harness.recording.updater->offer(QStringLiteral("1.2.4"));
    QStringList loggedInWithUpdate = kLoggedInTray;
    // size() - 1 is the place before the last entry. With ten entries the update goes in at 9 and
    // pushes "Exit" to 10; the second insert, at 10, puts the separator between the two.
    loggedInWithUpdate.insert(loggedInWithUpdate.size() - 1, QStringLiteral("&Update Nimbora"));
    loggedInWithUpdate.insert(loggedInWithUpdate.size() - 1, QStringLiteral("-"));
    EXPECT_EQ(harness.trayMenu(), loggedInWithUpdate);
    EXPECT_EQ(harness.tray().menus().tray(TrayMenus::Update)->toolTip(),
              QStringLiteral("Update to Version 1.2.4"));
}

TEST(TrayMenusTest, LoginActionsWaitWhileASignInRunsAndNotOnceLoggedIn) {
    TrayHarness harness;
    const TrayMenus& menus = harness.start().menus();
    // The same three action objects are read before and after the login, so a rebuild of the menus
    // has to keep them alive and not replace them.
    QAction* const tray = menus.tray(TrayMenus::Login);
    QAction* const bar = menus.bar(TrayMenus::LoginInBar);
    QAction* const registerNew = menus.bar(TrayMenus::RegisterNew);
    const auto state = [&] {
        return QStringList{tray->text(), bar->text(), tray->isEnabled() ? "on" : "off",
                           bar->isEnabled() ? "on" : "off", registerNew->isEnabled() ? "on" : "off"};
    };
    harness.recording.loginWindow->attempt();
    EXPECT_EQ(state(), (QStringList{"& Logging in...", "& Logging in...", "off", "off", "off"}));
    harness.loginFails();
    // The text after a failure is "& Log in to Nimbora", which is not the "&Login to Nimbora" that
    // the menus start with.
    EXPECT_EQ(state(), (QStringList{"& Log in to Nimbora", "& Log in to Nimbora", "on", "on", "on"}));
    harness.loginSucceeds();
    // Once logged in, an attempt has no effect on the actions, so the state equals that after the
    // failure.
    harness.recording.loginWindow->attempt();
    EXPECT_EQ(state(), (QStringList{"& Log in to Nimbora", "& Log in to Nimbora", "on", "on", "on"}));
}

TEST(TrayWindowTest, WindowActionsFollowTheMainWindowsVisibility) {
    TrayHarness harness;
    NimboraUI& tray = harness.start();
    // With this value the login does not create the main window, so the first check sees the
    // actions before any window exists.
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kIsStartUp), 1);
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kDontShowGettingStarted), 1);
    harness.loginSucceeds();
    const auto enabled = [&] {
        QList<bool> states;
        for (TrayMenus::BarAction action : {TrayMenus::Minimize, TrayMenus::Zoom, TrayMenus::RefreshView,
                                            TrayMenus::NextTab, TrayMenus::PreviousTab}) {
            states.append(tray.menus().bar(action)->isEnabled());
        }
        return states;
    };
    const QList<bool> none(5, false);
    const QList<bool> all(5, true);
    EXPECT_EQ(enabled(), none);
    tray.onShowNimboraAction();
    EXPECT_EQ(enabled(), all);
    // The window took the menu bar over.
    EXPECT_EQ(harness.recording.framework->menuBar(), tray.menus().menuBar());
    EXPECT_EQ(tray.menus().menuBar()->parentWidget(), tray.framework()->window());
    // Hiding and showing go straight to the window, not through a slot of the tray, so the actions
    // must follow the window's own visibility.
    tray.framework()->window()->hide();
    EXPECT_EQ(enabled(), none);
    tray.framework()->window()->show();
    EXPECT_EQ(enabled(), all);
}

// Each slot after the main window exists: the framework's calls, or the pages opened.
TEST(TrayWindowTest, PageSlotsCallTheMainWindow) {
    TrayHarness harness;
    NimboraUI& tray = harness.start();
    harness.loginSucceeds();
    ASSERT_TRUE(harness.recording.framework);
    // takeLog() hands over the entries and empties the log, so the calls of the start and the
    // login do not count for the first row.
    harness.recording.takeLog();
    using Slot = void (NimboraUI::*)();
    // The rows run in order on one tray. Slots that work on folders first go to page 3 and then
    // act there. "about" creates the box, so "about again" has an empty log; the two slots that
    // show the window log nothing because it is already there.
    const struct {
        const char* name;
        Slot slot;
        QStringList log;
    } rows[] = {
        {"find",
         &NimboraUI::onFindInNimboraAction,
         {"framework.setStackedWidget(3)", "framework.focusSearch"}},
        {"find (bar)",
         &NimboraUI::ontl_FindInNimboraAction,
         {"framework.setStackedWidget(3)", "framework.focusSearch"}},
        {"add tab", &NimboraUI::ontl_AddTabAction, {"framework.setStackedWidget(0)"}},
        {"send tab", &NimboraUI::ontl_SendTabAction, {"framework.setStackedWidget(2)"}},
        {"manage tab", &NimboraUI::ontl_ManageTabAction, {"framework.setStackedWidget(3)"}},
        {"settings tab", &NimboraUI::ontl_SettingsTabAction, {"framework.setStackedWidget(4)"}},
        {"new zededuvi",
         &NimboraUI::ontl_NewZededuviAction,
         {"framework.setStackedWidget(3)", "framework.createEmptyZededuviFolder"}},
        {"new sync",
         &NimboraUI::ontl_NewSyncAction,
         {"framework.setStackedWidget(3)", "framework.createEmptySyncFolder"}},
        {"new backup",
         &NimboraUI::ontl_NewBackupAction,
         {"framework.setStackedWidget(3)", "framework.createEmptyBackupFolder"}},
        {"upload existing",
         &NimboraUI::ontl_AddExistingAction,
         {"framework.setStackedWidget(3)", "framework.addExistingFolder"}},
        {"add shared",
         &NimboraUI::ontl_AddShareLinkAction,
         {"framework.setStackedWidget(3)", "framework.onPasteAction"}},
        {"next tab", &NimboraUI::ontl_NextTabAction, {"framework.switchTab(true)"}},
        {"previous tab", &NimboraUI::ontl_PreviousTabAction, {"framework.switchTab(false)"}},
        {"refresh", &NimboraUI::ontl_RefreshViewAction, {"framework.refreshFolders"}},
        {"show", &NimboraUI::onShowNimboraAction, {}},
        {"core's window request", &NimboraUI::onCoreShowUI, {}},
        {"about", &NimboraUI::ontl_AboutNimboraAction, {"aboutBox.create"}},
        {"about again", &NimboraUI::ontl_AboutNimboraAction, {}},
        {"login page", &NimboraUI::ontl_LoginAction, {"login.showPage(0)"}},
        {"sign-up page", &NimboraUI::ontl_RegisterNewAction, {"login.showPage(1)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        (tray.*row.slot)();
        EXPECT_EQ(harness.recording.takeLog(), row.log);
        EXPECT_TRUE(tray.framework()->window()->isVisible());
    }
    EXPECT_TRUE(harness.recording.aboutBox->isVisible());

    // Three different ways lead to the same page: a direct request, the start of an upload and the
    // downloads watcher. TabDownloads ends on page 3, the one that the manage tab opens.
    tray.onShowUI(NimboraConstants::TabDownloads);
    tray.onUploadInitiated(QStringLiteral("/home/user/a"), QStringLiteral("-cloudify"));
    harness.recording.downloadsWatcher->askForWindow(NimboraConstants::TabDownloads);
    EXPECT_EQ(harness.recording.takeLog(), QStringList(3, QStringLiteral("framework.setStackedWidget(3)")));

    // showNormal() gives a known start, since both slots toggle: the first call minimizes or
    // maximizes and the second takes it back.
    tray.framework()->window()->showNormal();
    tray.ontl_MinimizeAction();
    EXPECT_TRUE(tray.framework()->window()->isMinimized());
    tray.ontl_MinimizeAction();
    EXPECT_FALSE(tray.framework()->window()->isMinimized());
    tray.ontl_MaximizeAction();
    EXPECT_TRUE(tray.framework()->window()->isMaximized());
    tray.ontl_MaximizeAction();
    EXPECT_FALSE(tray.framework()->window()->isMaximized());
}

TEST(TrayWindowTest, WindowRequestsBeforeTheLoginAndWithoutTheWindowsParts) {
    TrayHarness harness;
    NimboraUI& tray = harness.start();
    // The log is ordered, so this also fixes that the updater is created and listening before the
    // login window exists and tries its automatic login.
    EXPECT_EQ(harness.recording.takeLog(),
              (QStringList{"updater.create", "updater.startListeningForUpdates(false, 7200000)",
                           "login.create", "login.tryAutoLogin"}));
    // Logged out: the folders page is not shown, the core's window request shows the login.
    tray.onShowUI(NimboraConstants::TabManage);
    tray.onCoreShowUI();
    EXPECT_EQ(harness.recording.takeLog(), QStringList{"login.showPage(0)"});

    // A build without the main window, the dialogs and the browser's pages still runs.
    harness.recording.parts.framework = nullptr;
    harness.recording.parts.aboutBox = nullptr;
    harness.recording.parts.gettingStarted = nullptr;
    harness.loginSucceeds();
    using Slot = void (NimboraUI::*)();
    // Each slot must cope with a missing part. The log further down has entries of the login and
    // the downloads only, so none of these eight slots reached anything.
    for (Slot slot :
         {&NimboraUI::onShowNimboraAction, &NimboraUI::onFindInNimboraAction, &NimboraUI::ontl_NewSyncAction,
          &NimboraUI::ontl_NextTabAction, &NimboraUI::ontl_MinimizeAction, &NimboraUI::ontl_RefreshViewAction,
          &NimboraUI::ontl_AboutNimboraAction, &NimboraUI::ontl_GettingStartedAction}) {
        (tray.*slot)();
    }
    EXPECT_EQ(tray.framework(), nullptr);
    EXPECT_EQ(harness.recording.takeLog(),
              (QStringList{"login.closeWindow", "downloads.create", "downloads.startWatching"}));
}

TEST(TrayWindowTest, WebPages) {
    TrayHarness harness;
    NimboraUI& tray = harness.start();
    using Slot = void (NimboraUI::*)();
    const struct {
        Slot slot;
        QString url;
    } rows[] = {
        {&NimboraUI::onGetHelpAction, "https://support.nimbora.invalid/"},
        {&NimboraUI::ontl_ReportIssueAction, "https://support.nimbora.invalid/"},
        {&NimboraUI::ontl_FaqsAction,
         "https://support.nimbora.invalid/forums/21030082-frequently-asked-questions-faq"},
        {&NimboraUI::ontl_NimboraWebsiteAction, "https://www.nimbora.invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url.toStdString());
        // Cleared for each row, so the comparison with a list of one also fails if a slot opens a
        // page twice.
        harness.recording.openedUrls.clear();
        (tray.*row.slot)();
        EXPECT_EQ(harness.recording.openedUrls, QList<QUrl>{QUrl(row.url)});
    }
}

TEST(TrayIconTest, PictureByPendingWorkAndUpdate) {
    TrayHarness harness;
    NimboraUI& tray = harness.start();
    EXPECT_EQ(harness.icon.picture(), QString::fromLatin1(NimboraConstants::kTrayIconIdle));
    EXPECT_TRUE(harness.icon.isVisible());
    EXPECT_EQ(harness.icon.contextMenu(), tray.menus().trayMenu());
    // Pending work comes before an update: 3 pending with an update still shows the working
    // picture, and the upgrade picture appears only at 0 pending.
    const struct {
        int pending;
        bool update;
        const char* picture;
    } rows[] = {
        {0, false, NimboraConstants::kTrayIconIdle},
        {1, false, NimboraConstants::kTrayIconWorking},
        {3, true, NimboraConstants::kTrayIconWorking},
        {0, true, NimboraConstants::kTrayIconUpgrade},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.picture);
        harness.core.setAnswer(QStringLiteral("getPendingWorkCount"), row.pending);
        // No row takes the update back, since the tray keeps it; the rows with an update therefore
        // come last.
        if (row.update) tray.onUpdateAvailable();
        tray.updateTaskbarIcon();
        EXPECT_EQ(harness.icon.picture(), QString::fromLatin1(row.picture));
    }
    // A cloudify under way (in the resume list) shows the working picture until it is done.
    emit harness.core.mountedFSListChanged(FakeCore::sampleFolders());
    // 10 of 100 bytes are sent, and the core still answers 0 pending from the last row, so only
    // the progress list can bring the working picture.
    CoreApi::CoreStateCallBackArguments arguments{{"uuid", FakeCore::sampleUuid(3)},
                                                  {"startPath", "/home/user/Photos 2026"},
                                                  {"sentBytes", "10"},
                                                  {"totalBytes", "100"}};
    tray.progress().cloudifyEvent(CloudifyEvent(CloudifyEvent::Progress, arguments));
    ASSERT_EQ(tray.progress().resumeList().size(), 1);
    tray.updateTaskbarIcon();
    EXPECT_EQ(harness.icon.picture(), QString::fromLatin1(NimboraConstants::kTrayIconWorking));
    // Done with the same uuid ends the entry. The update announced earlier is still remembered, so
    // the picture goes back to the upgrade and not to idle.
    tray.progress().cloudifyEvent(CloudifyEvent(CloudifyEvent::Done, arguments));
    tray.updateTaskbarIcon();
    EXPECT_EQ(harness.icon.picture(), QString::fromLatin1(NimboraConstants::kTrayIconUpgrade));
}

TEST(TrayIconTest, RefreshedEveryTwoSecondsOnceLoggedInAlsoWhenUnchanged) {
    TrayHarness harness;
    harness.start();
    harness.loginSucceeds();
    const qsizetype before = harness.icon.pictures().size();
    // Two refreshes take about four seconds by the two-second interval; the limit of 40 leaves
    // room for a slow machine.
    EXPECT_TRUE(TrayHarness::processUntil([&] { return harness.icon.pictures().size() >= before + 2; },
                                          std::chrono::seconds(40)));
    // Compared from `before` on, at whatever length the list has reached, since more than two
    // refreshes may have come in.
    EXPECT_EQ(harness.icon.pictures().mid(before),
              QStringList(harness.icon.pictures().size() - before, NimboraConstants::kTrayIconIdle));
}

TEST(TrayIconTest, ClickOpensTheMenuAndOnceTheWindowExistedShowsIt) {
    TrayHarness harness;
    NimboraUI& tray = harness.start();
    QMenu* const menu = tray.menus().trayMenu();
    // Only a Trigger, the plain click, opens the menu here; the other three reasons must leave it
    // closed.
    for (auto reason :
         {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Context}) {
        harness.icon.activate(reason);
        EXPECT_FALSE(menu->isVisible());
    }
    harness.icon.activate(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(menu->isVisible());
    // The menu is closed by hand after each check, so the next isVisible() can only be true
    // because of the next click.
    menu->hide();

    // The login then leaves the window uncreated, and a click must not create it: it opens the
    // menu and framework() stays nullptr.
    GuiSettings::writeInt(QString::fromLatin1(NimboraConstants::kIsStartUp), 1);
    harness.loginSucceeds();
    harness.icon.activate(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(tray.framework(), nullptr);
    menu->hide();

    tray.onShowNimboraAction();
    // The window now exists but is hidden, so the click has to do both: open the menu and show the
    // window again.
    tray.framework()->window()->hide();
    harness.icon.activate(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_TRUE(tray.framework()->window()->isVisible());
    menu->hide();
}

TEST(TrayStartTest, CacheSizeAndVersionForTheCore) {
    const QString cacheKey = QString::fromLatin1(NimboraConstants::kCacheSize);
    // The stored size is in GiB and the core gets bytes. Of 250 GiB free a tenth is taken, 25 GiB
    // or 26843545600 bytes; a tenth of 7 GiB would be 0.7, and 1 GiB is used instead. A stored 3.5
    // wins over the free space: 3.5 * 1073741824 = 3758096384.
    const struct {
        const char* name;
        double freeGiB;
        std::optional<double> stored;
        quint64 bytes;
        double storedAfter;
    } rows[] = {
        {"7 GiB free", 7, std::nullopt, 1073741824ULL, 1.0},
        {"250 GiB free", 250, std::nullopt, 26843545600ULL, 25.0},
        {"stored", 250, 3.5, 3758096384ULL, 3.5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a new harness, and the second row relies on the size that the first one
        // stored being gone.
        TrayHarness harness;
        // The setting and the core's answer must be in place before start(), which reads both and
        // hands the size over.
        if (row.stored) GuiSettings::writeDouble(cacheKey, *row.stored);
        harness.core.setAnswer(QStringLiteral("getCacheFreeSpace"),
                               QVariant::fromValue(static_cast<quint64>(row.freeGiB * 1073741824.0)));
        harness.start();
        EXPECT_EQ(harness.core.callTexts(QStringLiteral("setDiskCacheSize")),
                  QStringList{QStringLiteral("setDiskCacheSize(%1)").arg(row.bytes)});
        // A size worked out from the free space is written back, so a later start finds it as the
        // stored one.
        EXPECT_EQ(GuiSettings::readDouble(cacheKey), row.storedAfter);
    }
    TrayHarness harness;
    harness.start();
    EXPECT_EQ(harness.core.callTexts(QStringLiteral("setClientVersion")),
              QStringList{QStringLiteral("setClientVersion(%1)").arg(buildVersionString())});
    EXPECT_TRUE(buildVersionString().startsWith(QStringLiteral("0.9.14.1692 (")));
    EXPECT_EQ(harness.icon.toolTip(),
              QStringLiteral("NimboraUI:%1\n%2").arg(buildVersionString(), harness.core.coreVersion()));
}

TEST(TrayQuitTest, ExitAndUpdateAreHandedOver) {
    {
        SCOPED_TRACE("the updater's own install request: no question; checked, core stopped, started");
        TrayHarness harness;
        harness.start();
        harness.recording.updater->offer(QStringLiteral("1.2.3"));
        harness.recording.takeLog();
        harness.recording.updater->requestInstall();
        EXPECT_EQ(harness.recording.takeLog(),
                  (QStringList{"updater.checkPackage", "updater.startInstaller"}));
        EXPECT_EQ(harness.core.callTexts(QStringLiteral("shutdown")), QStringList{"shutdown(false)"});
        // The harness records the exit code instead of ending the process, so the test can go on;
        // one entry means one exit.
        EXPECT_EQ(harness.exits, QList<int>{0});
    }
    {
        SCOPED_TRACE("exit while logged out: no question");
        TrayHarness harness;
        NimboraUI& tray = harness.start();
        tray.menus().tray(TrayMenus::Exit)->trigger();
        EXPECT_EQ(harness.core.callTexts(QStringLiteral("shutdown")), QStringList{"shutdown(false)"});
        EXPECT_EQ(harness.exits, QList<int>{0});
        // Both cases end alike, with shutdown(false) and exit code 0, but this one starts from the
        // menu, and no prompt may have been shown.
        EXPECT_EQ(harness.prompts.messages().size(), 0);
    }
}

}  // namespace
}  // namespace nimbora
