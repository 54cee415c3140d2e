// The program's main window part (createMainFramework) under the tray controller: made once at the
// first showing, with the tray's folder model, menu bar and progress, and driven by its menu
// commands.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenuBar>
#include <QStackedWidget>
#include <QTest>

#include "gui/main/MainWindowFramework.h"
#include "gui/main/ReduxUIFoldersWidget.h"
#include "gui/main/ReduxUIFramework.h"
#include "gui/main/ReduxUIMainWindow.h"
#include "gui/main/RxUIDialogStack.h"
#include "gui/shell/GuiSettings.h"
#include "gui/shell/TrayMenus.h"
#include "tests/gui/support/TrayHarness.h"

namespace nimbora {
namespace {

TEST(MainWindowTrayTest, TheTrayShowsTheProgramsMainWindowAndDrivesIt) {
    test::TrayHarness harness;
    harness.recording.parts.framework = &createMainFramework;
    NimboraUI& tray = harness.start();
    harness.loginSucceeds();

    auto* const main = dynamic_cast<MainWindowFramework*>(tray.framework());
    ASSERT_NE(main, nullptr);
    auto* const window = qobject_cast<ReduxUIMainWindow*>(main->window());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->menuBar(), tray.menus().menuBar());
    ReduxUIFramework* const frame = main->framework();
    ASSERT_EQ(window->centralWidget(), frame);
    EXPECT_EQ(frame->stackedWidget()->currentIndex(), ReduxUIFramework::FoldersPage);

    tray.ontl_NextTabAction();
    EXPECT_EQ(frame->currentTab(), NimboraConstants::TabStorage);
    tray.ontl_SettingsTabAction();
    EXPECT_EQ(frame->stackedWidget()->currentIndex(), ReduxUIFramework::SettingsPage);
    EXPECT_TRUE(main->refreshFolders());
    tray.onFindInNimboraAction();
    EXPECT_EQ(frame->stackedWidget()->currentIndex(), ReduxUIFramework::FoldersPage);
    EXPECT_EQ(window->focusWidget(), frame->foldersPage()->searchInput());

    NimboraConstants::ProgressInfo running;
    running.uuid = test::FakeCore::sampleUuid(3);
    running.type = NimboraConstants::ProgressInfo::Running;
    emit tray.cloudifyProgressInfo(running);
    EXPECT_EQ(frame->activeFolders(), QStringList{test::FakeCore::sampleUuid(3)});

    // The window's visibility reaches the tray's window actions.
    const QAction* const nextTab = tray.menus().bar(TrayMenus::NextTab);
    window->hide();
    EXPECT_FALSE(nextTab->isEnabled());
    tray.onShowNimboraAction();
    EXPECT_TRUE(nextTab->isEnabled());
    EXPECT_EQ(tray.framework(), main);
}

// The main window that a first login opens builds the settings page, which stores its defaults;
// the getting-started dialog still opens for the new user.
TEST(MainWindowTrayTest, TheFirstLoginOfANewUserShowsGettingStarted) {
    test::TrayHarness harness;
    harness.recording.parts.framework = &createMainFramework;
    harness.start();
    harness.loginSucceeds();

    ASSERT_NE(harness.tray().framework(), nullptr);
    EXPECT_TRUE(GuiSettings::contains(QString::fromLatin1(NimboraConstants::kDontShowGettingStarted)));
    EXPECT_EQ(harness.recording.log.count(QStringLiteral("gettingStarted.create")), 1);
}

// Ctrl+V pressed on the Folders page opens the page's paste panel (the clipboard holds no link).
TEST(MainWindowTrayTest, CtrlVOnTheFoldersPageOpensThePastePanel) {
    test::TrayHarness harness;
    harness.recording.parts.framework = &createMainFramework;
    NimboraUI& tray = harness.start();
    harness.loginSucceeds();
    auto* const main = dynamic_cast<MainWindowFramework*>(tray.framework());
    ASSERT_NE(main, nullptr);
    QWidget* const window = main->window();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ReduxUIFoldersWidget* const page = main->framework()->foldersPage();
    ASSERT_TRUE(page->isVisible());
    QApplication::clipboard()->setText(QStringLiteral("not a link"));

    QTest::keyClick(page, Qt::Key_V, Qt::ControlModifier);
    ASSERT_NE(page->overlay(), nullptr);
    EXPECT_TRUE(page->overlay()->isVisible());
}

}  // namespace
}  // namespace nimbora
